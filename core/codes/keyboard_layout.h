// Text typed under the Arabic keyboard layout: scanners in keyboard mode and
// users with the wrong layout active send the Arabic letters, signs and
// digits that share their keys with the Latin code they meant. This file
// recognises such text and turns every character back into its key.
//
// Both functions are safe to call from any number of threads; the table and
// the detection patterns are built once, on first use.
#pragma once

#include <string>
#include <string_view>

#include "core/util/text.h"

namespace kestov {

// The 81 keys of the layout: each Arabic-layout letter, sign or ligature to
// the US key in the same position (shifted keys to capitals or "?"), and the
// Arabic-Indic and Extended Arabic-Indic digits to ASCII digits. Every
// replacement is one ASCII character. Read only; shared by all threads.
const CharMap& KEYBOARD_LAYOUT_MAP();

// The text as typed on the same keys of a US keyboard, or the text unchanged
// when it shows no sign of the Arabic layout. It is decoded when it holds an
// Arabic character, or "}", "~" or "{", or a non-ASCII key of the map, or
// when it looks like a GS1 code (starts with "01" or fourteen digits, or holds
// "(01)") and holds one of } ] [ { ~ /. Decoding turns the lam-alef pairs
// into "T", "G", "B", "B", then maps every key of the table once (never its
// own output). The result is neither trimmed nor cleaned. Never fails.
std::string decode_arabic_keyboard_layout(std::string_view text);

}  // namespace kestov
