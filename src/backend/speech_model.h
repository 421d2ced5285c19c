#pragma once

// The fixed table of transcription languages. A language is chosen by its display name, which is
// stored in the settings and sent to the transcription service as is, so display names are wire
// values and must never be respelled. The other columns describe the recognition set-up that goes
// with each language; the client carries them but does not act on them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::backend {

// Enumerators are the display names in upper case with every run of other characters turned
// into one underscore, so NORWEGIAN_BOKMÅL_NORWAY keeps its non-ASCII letter. Qt's moc cannot
// tokenize that letter and never needs this enum, so it is hidden from moc: Q_OBJECT sources may
// include this header.
#ifndef Q_MOC_RUN
enum class SpeechModel : std::uint8_t {
    AFRIKAANS_SOUTH_AFRICA,
    ALBANIAN_ALBANIA,
    AMHARIC_ETHIOPIA,
    ARABIC_ALGERIA,
    ARABIC_BAHRAIN,
    ARABIC_EGYPT,
    ARABIC_IRAQ,
    ARABIC_ISRAEL,
    ARABIC_JORDAN,
    ARABIC_KUWAIT,
    ARABIC_LEBANON,
    ARABIC_MAURITANIA,
    ARABIC_MOROCCO,
    ARABIC_OMAN,
    ARABIC_QATAR,
    ARABIC_SAUDI_ARABIA,
    ARABIC_STATE_OF_PALESTINE,
    ARABIC_TUNISIA,
    ARABIC_UNITED_ARAB_EMIRATES,
    ARABIC_YEMEN,
    ARMENIAN_ARMENIA,
    AROMANIAN_BULGARIA,
    ASSAMESE_INDIA,
    ASTURIAN_SPAIN,
    AZERBAIJANI_AZERBAIJAN,
    BASQUE_SPAIN,
    BELARUSIAN_BELARUS,
    BENGALI_BANGLADESH,
    BENGALI_INDIA,
    BOSNIAN_BOSNIA_AND_HERZEGOVINA,
    BULGARIAN_BULGARIA,
    BURMESE_MYANMAR,
    CATALAN_SPAIN,
    CEBUANO_PHILIPPINES,
    CENTRAL_KURDISH_IRAQ,
    CHINESE_SIMPLIFIED_CHINA,
    CHINESE_CANTONESE_TRADITIONAL_HONG_KONG,
    CHINESE_MANDARIN_TRADITIONAL_TAIWAN,
    CROATIAN_CROATIA,
    CZECH_CZECH_REPUBLIC,
    DANISH_DENMARK,
    DUTCH_BELGIUM,
    DUTCH_NETHERLANDS,
    ENGLISH_AUSTRALIA,
    ENGLISH_CANADA,
    ENGLISH_HONG_KONG,
    ENGLISH_INDIA,
    ENGLISH_IRELAND,
    ENGLISH_NEW_ZEALAND,
    ENGLISH_PAKISTAN,
    ENGLISH_SINGAPORE,
    ENGLISH_UNITED_KINGDOM,
    ENGLISH_UNITED_STATES,
    ESTONIAN_ESTONIA,
    FILIPINO_PHILIPPINES,
    FINNISH_FINLAND,
    FRENCH_BELGIUM,
    FRENCH_CANADA,
    FRENCH_FRANCE,
    FRENCH_SWITZERLAND,
    FULAH_SENEGAL,
    GALICIAN_SPAIN,
    GANDA_UGANDA,
    GEORGIAN_GEORGIA,
    GERMAN_AUSTRIA,
    GERMAN_GERMANY,
    GERMAN_SWITZERLAND,
    GREEK_GREECE,
    GUJARATI_INDIA,
    HAUSA_NIGERIA,
    HEBREW_ISRAEL,
    HINDI_INDIA,
    HUNGARIAN_HUNGARY,
    ICELANDIC_ICELAND,
    IGBO_NIGERIA,
    INDONESIAN_INDONESIA,
    IRISH_IRELAND,
    ITALIAN_ITALY,
    ITALIAN_SWITZERLAND,
    JAPANESE_JAPAN,
    JAVANESE_INDONESIA,
    KABUVERDIANU_CAPE_VERDE,
    KAMBA_KENYA,
    KANNADA_INDIA,
    KAZAKH_KAZAKHSTAN,
    KHMER_CAMBODIA,
    KINYARWANDA_RWANDA,
    KOREAN_SOUTH_KOREA,
    KYRGYZ_CYRILLIC,
    LAO_LAOS,
    LATVIAN_LATVIA,
    LINGALA_CONGO_KINSHASA,
    LITHUANIAN_LITHUANIA,
    LUO_KENYA,
    LUXEMBOURGISH_LUXEMBOURG,
    MACEDONIAN_NORTH_MACEDONIA,
    MALAY_MALAYSIA,
    MALAYALAM_INDIA,
    MALTESE_MALTA,
    MAORI_NEW_ZEALAND,
    MARATHI_INDIA,
    MONGOLIAN_MONGOLIA,
    NEPALI_NEPAL,
    NORWEGIAN_BOKMÅL_NORWAY,
    NYANJA_MALAWI,
    OCCITAN_FRANCE,
    ORIYA_INDIA,
    OROMO_ETHIOPIA,
    PASHTO,
    PERSIAN_IRAN,
    POLISH_POLAND,
    PORTUGUESE_BRAZIL,
    PORTUGUESE_PORTUGAL,
    PUNJABI_GURMUKHI_INDIA,
    ROMANIAN_ROMANIA,
    RUSSIAN_RUSSIA,
    SEPEDI_SOUTH_AFRICA,
    SERBIAN_SERBIA,
    SHONA_ZIMBABWE,
    SINDHI_INDIA,
    SINHALA_SRI_LANKA,
    SLOVAK_SLOVAKIA,
    SLOVENIAN_SLOVENIA,
    SOMALI,
    SOUTHERN_SOTHO_SOUTH_AFRICA,
    SPANISH_ARGENTINA,
    SPANISH_BOLIVIA,
    SPANISH_CHILE,
    SPANISH_COLOMBIA,
    SPANISH_COSTA_RICA,
    SPANISH_DOMINICAN_REPUBLIC,
    SPANISH_ECUADOR,
    SPANISH_EL_SALVADOR,
    SPANISH_GUATEMALA,
    SPANISH_HONDURAS,
    SPANISH_LATIN_AMERICAN,
    SPANISH_MEXICO,
    SPANISH_NICARAGUA,
    SPANISH_PANAMA,
    SPANISH_PERU,
    SPANISH_PUERTO_RICO,
    SPANISH_SPAIN,
    SPANISH_UNITED_STATES,
    SPANISH_URUGUAY,
    SPANISH_VENEZUELA,
    SUNDANESE_INDONESIA,
    SWAHILI,
    SWAHILI_KENYA,
    SWATI_LATIN_SOUTH_AFRICA,
    SWEDISH_SWEDEN,
    TAJIK_TAJIKISTAN,
    TAMIL_INDIA,
    TELUGU_INDIA,
    THAI_THAILAND,
    TSONGA_SOUTH_AFRICA,
    TSWANA_LATIN_SOUTH_AFRICA,
    TURKISH_TURKEY,
    UKRAINIAN_UKRAINE,
    UMBUNDU_ANGOLA,
    URDU_PAKISTAN,
    UZBEK_UZBEKISTAN,
    VENDA_SOUTH_AFRICA,
    VIETNAMESE_VIETNAM,
    WELSH_UNITED_KINGDOM,
    WOLOF_SENEGAL,
    XHOSA_SOUTH_AFRICA,
    YORUBA_NIGERIA,
    ZULU_SOUTH_AFRICA,
};
#endif

inline constexpr std::size_t SPEECH_MODEL_COUNT = 168;

// The language the settings fall back to when the user has chosen none.
inline constexpr SpeechModel DEFAULT_SPEECH_MODEL = SpeechModel::ENGLISH_UNITED_STATES;

// One member's value: twelve columns in their fixed order.
struct SpeechModelRecord {
    std::string_view location;
    std::string_view display_name;
    std::string_view bcp47;
    std::string_view model;
    bool automatic_punctuation;
    bool diarization;
    bool model_adaptation;
    bool word_level_confidence;
    bool profanity_filter;
    bool spoken_punctuation;
    bool spoken_emojis;
    bool score;
};

const SpeechModelRecord& record(SpeechModel member);

// Every member, in declaration order.
std::span<const SpeechModel> all_speech_models();

// The enumerator's name as UTF-8 text, e.g. "NORWEGIAN_BOKMÅL_NORWAY".
std::string_view member_name(SpeechModel member);

std::string_view location(SpeechModel member);
std::string_view display_name(SpeechModel member);
std::string_view bcp47(SpeechModel member);
std::string_view model(SpeechModel member);
bool automatic_punctuation(SpeechModel member);
bool diarization(SpeechModel member);
bool model_adaptation(SpeechModel member);
bool word_level_confidence(SpeechModel member);
bool profanity_filter(SpeechModel member);
bool spoken_punctuation(SpeechModel member);
bool spoken_emojis(SpeechModel member);
bool score(SpeechModel member);

// The member whose display name equals `text` exactly (case and blanks count), or nothing.
std::optional<SpeechModel> find_enum_from_display_name(std::string_view text);

// As above, but an unknown name is an invalid value: throws std::invalid_argument with the text
// "No SpeechModel found with display name: " followed by `text`.
SpeechModel get_enum_from_display_name(std::string_view text);

// All display names as the language list shows them: the names containing "English" first, then
// the others, each group in code-point order.
std::vector<std::string> get_all_display_names();

}  // namespace velmora::backend
