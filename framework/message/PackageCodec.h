#pragma once

// Package's own JSON reader and writer: what Package::Parse and ToString use. They give
// exactly the values and texts JsonCpp's reader and compact writer (with Package's settings)
// give, in about half JsonCpp's time on the plain JSON messages are made of; any text or value
// they do not handle themselves (escapes, fractions, comments, errors) goes to JsonCpp. Kept
// while bench/PackageBench.cpp shows that Package needs them to stay within 1.15 times bare
// JsonCpp. Thread-safe.

#include <json/value.h>

#include <string>
#include <string_view>

namespace Tavrin::codec {

// Clears `root` and reads the text into it as JsonCpp's reader does (comments dropped, text
// after the first value ignored, a repeated member keeps the last value); false, with the
// reader's messages in `errors`, when it is no JSON. Never throws. When `compact` is given, it
// tells whether WriteCompact(*root) gives the text back byte for byte (a text as this writer
// writes it: no spaces, members in byte order without repeats, nothing to escape, nothing
// after the value); false when that is not sure.
bool Read(const char* begin, const char* end, Json::Value* root, std::string* errors,
          bool* compact = nullptr);

// The text JsonCpp's compact stream writer gives for `value`.
std::string WriteCompact(const Json::Value& value);

// Appends to *out the compact text of the object whose compact text is `text` (as
// WriteCompact writes it: Read gave `compact` for it) with the members of the object `over`
// written over it: a member of both has the value of `over`, a member of `over` alone takes its
// place in byte order. The text's other members are copied as they stand, without being read.
// False, with *out partly written, when `text` is no such object or `over` holds a comment.
bool WriteOver(std::string_view text, const Json::Value& over, std::string* out);

// The member `name` (up to `end`) of the object `object`, added as null when absent. The
// member names every message repeats refer to constants instead of copies of their own, so
// reading, cloning and freeing a message allocate nothing for them; values holding them must
// not outlive the module.
Json::Value* NewMember(Json::Value* object, const char* name, const char* end);

// Frees the JSON readers and writers kept for reuse (see Package::ReleaseCodecCache).
void ReleaseCache();

}  // namespace Tavrin::codec
