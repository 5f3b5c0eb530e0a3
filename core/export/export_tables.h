// The two read-only tables of the spreadsheet exports' English names: the
// Arabic-to-Latin letter table (37 letters) and the Arabic dosage-form and
// unit words with their English words (28 words). Each is built once, on its
// first use, and only read afterwards; safe to use from any thread.
#pragma once

#include "core/util/text.h"

namespace kestov {

const CharMap& transliteration_table();
const WordMap& dosage_form_synonyms();

}  // namespace kestov
