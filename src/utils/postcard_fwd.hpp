#pragma once

// Forward declarations of the postcard codec, so that a type's header can declare its `Postcard<T>` specialization
// beside the type without pulling in the whole of utils/postcard.hpp. Define the specialization's functions in the
// type's .cpp file, which includes utils/postcard.hpp.

namespace morvane {

class PostcardWriter;
class PostcardReader;

/// Encoder and decoder of one type: `static void write(PostcardWriter &, const T &)` and
/// `static T read(PostcardReader &)`. Specialize it beside the type (see utils/postcard.hpp for the rules).
template <class T>
struct Postcard;

}  // namespace morvane
