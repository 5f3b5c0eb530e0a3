#include "core/export/export_tables.h"

#include <array>

namespace kestov {

namespace {

// Arabic letters to the Latin letters of export names. The hamza and the
// tatweel map to nothing and so disappear.
constexpr std::array<CharMapEntry, 37> TRANSLITERATION{{
    {U'\u0627', "A"},  // ا
    {U'\u0623', "A"},  // أ
    {U'\u0625', "E"},  // إ
    {U'\u0622', "AA"},  // آ
    {U'\u0621', ""},  // ء
    {U'\u0624', "O"},  // ؤ
    {U'\u0626', "Y"},  // ئ
    {U'\u0628', "B"},  // ب
    {U'\u062A', "T"},  // ت
    {U'\u062B', "TH"},  // ث
    {U'\u062C', "J"},  // ج
    {U'\u062D', "H"},  // ح
    {U'\u062E', "KH"},  // خ
    {U'\u062F', "D"},  // د
    {U'\u0630', "DH"},  // ذ
    {U'\u0631', "R"},  // ر
    {U'\u0632', "Z"},  // ز
    {U'\u0633', "S"},  // س
    {U'\u0634', "SH"},  // ش
    {U'\u0635', "S"},  // ص
    {U'\u0636', "D"},  // ض
    {U'\u0637', "T"},  // ط
    {U'\u0638', "Z"},  // ظ
    {U'\u0639', "A"},  // ع
    {U'\u063A', "GH"},  // غ
    {U'\u0641', "F"},  // ف
    {U'\u0642', "Q"},  // ق
    {U'\u0643', "K"},  // ك
    {U'\u0644', "L"},  // ل
    {U'\u0645', "M"},  // م
    {U'\u0646', "N"},  // ن
    {U'\u0647', "H"},  // ه
    {U'\u0648', "W"},  // و
    {U'\u064A', "Y"},  // ي
    {U'\u0649', "A"},  // ى
    {U'\u0629', "H"},  // ة
    {U'\u0640', ""},  // ـ
}};

// Arabic dosage-form and unit words to their English words; the spellings
// with and without hamza are separate keys.
struct WordPair {
  std::string_view arabic;
  std::string_view english;
};
constexpr std::array<WordPair, 28> DOSAGE_FORMS{{
    {"اقراص", "TABLETS"},
    {"أقراص", "TABLETS"},
    {"قرص", "TABLET"},
    {"كبسولات", "CAPSULES"},
    {"كبسول", "CAPSULE"},
    {"شراب", "SYRUP"},
    {"معلق", "SUSPENSION"},
    {"مرهم", "OINTMENT"},
    {"كريم", "CREAM"},
    {"جل", "GEL"},
    {"قطرة", "DROPS"},
    {"بخاخ", "SPRAY"},
    {"محلول", "SOLUTION"},
    {"حقن", "INJECTION"},
    {"امبول", "AMPOULE"},
    {"أمبول", "AMPOULE"},
    {"فوار", "EFFERVESCENT"},
    {"مل", "ML"},
    {"مجم", "MG"},
    {"جم", "GM"},
    {"علبة", "PACK"},
    {"شريط", "STRIP"},
    {"اطفال", "KIDS"},
    {"أطفال", "KIDS"},
    {"كبار", "ADULTS"},
    {"سريع", "RAPID"},
    {"اكسترا", "EXTRA"},
    {"ادفانس", "ADVANCE"},
}};

}  // namespace

const CharMap& transliteration_table() {
  static const CharMap table = char_map_from_array(TRANSLITERATION);
  return table;
}

const WordMap& dosage_form_synonyms() {
  static const WordMap table = [] {
    WordMap m;
    m.reserve(DOSAGE_FORMS.size());
    for (const WordPair& p : DOSAGE_FORMS) m.emplace(p.arabic, p.english);
    return m;
  }();
  return table;
}

}  // namespace kestov
