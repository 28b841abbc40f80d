"""Shared test setup: puts this folder on sys.path so that tests can import the `reference` helpers."""
