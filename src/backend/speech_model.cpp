/*
 * Holds one compile-time table with a row per language and answers every question about a
 * SpeechModel from it. Going forward, an enumerator's value is used directly as an index: the
 * column accessors call record(), which calls row(), the single place where the range is checked.
 * Going back, a display name is found by scanning the rows. That indexing only works while row i
 * belongs to enumerator i, so a static_assert stops the build when the order differs. Two further
 * lists are derived from the same rows: the enumerators in order, fixed at compile time, and the
 * sorted display names, built on first use.
 */
#include "backend/speech_model.h"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace velmora::backend {
namespace {

// One table line: the enumerator, its spelling and its columns. It is an aggregate of literal
// types, which lets the whole table be constexpr and be checked by static_assert. The text in it
// consists of views onto string literals, so it stays valid for the whole run and nothing has to
// be freed.
struct Row {
    // Repeats what the row's position already says. The order check compares the two, and the name
    // search returns this field instead of casting an index back to the enum.
    SpeechModel member;
    std::string_view name;
    // Filled by position, not by field name. The eight booleans reach it through the macro's
    // variable arguments, so reordering the bool fields of SpeechModelRecord would still compile
    // but would give the values in every row another meaning. A row with too few booleans would
    // also compile, with the missing last ones set to false.
    SpeechModelRecord value;
};

// One-letter names keep each row on a single line. Read them against the column order given above
// the table: the first row's T, F, F, F, T, F, F, F turns on automatic_punctuation and
// profanity_filter and nothing else.
constexpr bool T = true;
constexpr bool F = false;

// The enumerator is spelled once per row; its text comes from the same token, so a row can never
// carry a name other than its member's.
// clang-format off
#define ROW(member, location, display_name, bcp47, model, ...) \
    Row{SpeechModel::member, #member, {location, display_name, bcp47, model, __VA_ARGS__}}

// Booleans in column order: automatic_punctuation, diarization, model_adaptation,
// word_level_confidence, profanity_filter, spoken_punctuation, spoken_emojis, score.
constexpr std::array<Row, SPEECH_MODEL_COUNT> ROWS{{
    ROW(AFRIKAANS_SOUTH_AFRICA, "us", "Afrikaans (South Africa)", "af-ZA", "long", T, F, F, F, T, F, F, F),
    ROW(ALBANIAN_ALBANIA, "europe-west4", "Albanian (Albania)", "sq-AL", "chirp", T, F, F, F, F, F, F, F),
    ROW(AMHARIC_ETHIOPIA, "us-central1", "Amharic (Ethiopia)", "am-ET", "chirp", T, F, F, F, F, F, F, F),
    ROW(ARABIC_ALGERIA, "us", "Arabic (Algeria)", "ar-DZ", "long", F, F, F, T, T, T, F, F),
    ROW(ARABIC_BAHRAIN, "global", "Arabic (Bahrain)", "ar-BH", "long", F, F, F, T, T, T, F, F),
    ROW(ARABIC_EGYPT, "eu", "Arabic (Egypt)", "ar-EG", "long", F, F, F, T, T, T, F, F),
    ROW(ARABIC_IRAQ, "us", "Arabic (Iraq)", "ar-IQ", "long", F, F, F, T, T, T, F, F),
    ROW(ARABIC_ISRAEL, "global", "Arabic (Israel)", "ar-IL", "long", F, F, F, T, T, T, F, F),
    ROW(ARABIC_JORDAN, "eu", "Arabic (Jordan)", "ar-JO", "long", F, F, F, T, T, T, F, F),
    ROW(ARABIC_KUWAIT, "us", "Arabic (Kuwait)", "ar-KW", "long", F, F, F, T, T, T, F, F),
    ROW(ARABIC_LEBANON, "global", "Arabic (Lebanon)", "ar-LB", "long", F, F, F, T, T, T, F, F),
    ROW(ARABIC_MAURITANIA, "eu", "Arabic (Mauritania)", "ar-MR", "long", F, F, F, T, T, T, F, F),
    ROW(ARABIC_MOROCCO, "us", "Arabic (Morocco)", "ar-MA", "long", F, F, F, T, T, T, F, F),
    ROW(ARABIC_OMAN, "global", "Arabic (Oman)", "ar-OM", "long", F, F, F, T, T, T, F, F),
    ROW(ARABIC_QATAR, "eu", "Arabic (Qatar)", "ar-QA", "long", F, F, F, T, T, T, F, F),
    ROW(ARABIC_SAUDI_ARABIA, "us", "Arabic (Saudi Arabia)", "ar-SA", "long", F, F, F, T, T, T, F, F),
    ROW(ARABIC_STATE_OF_PALESTINE, "global", "Arabic (State of Palestine)", "ar-PS", "long", F, F, F, T, T, T, F, F),
    ROW(ARABIC_TUNISIA, "eu", "Arabic (Tunisia)", "ar-TN", "long", T, F, F, T, T, T, F, F),
    ROW(ARABIC_UNITED_ARAB_EMIRATES, "us", "Arabic (United Arab Emirates)", "ar-AE", "long", T, F, F, T, T, T, F, F),
    ROW(ARABIC_YEMEN, "global", "Arabic (Yemen)", "ar-YE", "long", T, F, F, T, T, T, F, F),
    ROW(ARMENIAN_ARMENIA, "us-central1", "Armenian (Armenia)", "hy-AM", "chirp", T, F, F, F, F, F, F, F),
    ROW(AROMANIAN_BULGARIA, "europe-west4", "Aromanian (Bulgaria)", "rup-BG", "chirp_2", T, F, T, T, T, F, F, F),
    ROW(ASSAMESE_INDIA, "asia-south1", "Assamese (India)", "as-IN", "chirp", T, F, F, F, F, F, F, F),
    ROW(ASTURIAN_SPAIN, "europe-west4", "Asturian (Spain)", "ast-ES", "chirp_2", T, F, T, T, T, F, F, F),
    ROW(AZERBAIJANI_AZERBAIJAN, "us-central1", "Azerbaijani (Azerbaijan)", "az-AZ", "chirp", T, F, F, F, F, F, F, F),
    ROW(BASQUE_SPAIN, "global", "Basque (Spain)", "eu-ES", "long", T, F, F, F, T, F, F, F),
    ROW(BELARUSIAN_BELARUS, "us-central1", "Belarusian (Belarus)", "be-BY", "chirp", T, F, F, F, F, F, F, F),
    ROW(BENGALI_BANGLADESH, "asia-south1", "Bengali (Bangladesh)", "bn-BD", "chirp", T, F, F, F, F, F, F, F),
    ROW(BENGALI_INDIA, "asia-south1", "Bengali (India)", "bn-IN", "long", F, F, F, T, T, T, F, F),
    ROW(BOSNIAN_BOSNIA_AND_HERZEGOVINA, "europe-west4", "Bosnian (Bosnia and Herzegovina)", "bs-BA", "chirp", T, F, F, F, F, F, F, F),
    ROW(BULGARIAN_BULGARIA, "us", "Bulgarian (Bulgaria)", "bg-BG", "long", T, F, F, T, T, T, F, F),
    ROW(BURMESE_MYANMAR, "asia-southeast1", "Burmese (Myanmar)", "my-MM", "chirp", T, F, F, F, F, F, F, F),
    ROW(CATALAN_SPAIN, "eu", "Catalan (Spain)", "ca-ES", "long", T, F, F, T, T, F, F, F),
    ROW(CEBUANO_PHILIPPINES, "asia-southeast1", "Cebuano (Philippines)", "ceb-PH", "chirp_2", T, F, T, T, T, F, F, F),
    ROW(CENTRAL_KURDISH_IRAQ, "us-central1", "Central Kurdish (Iraq)", "ckb-IQ", "chirp_2", T, F, T, T, T, F, F, F),
    ROW(CHINESE_SIMPLIFIED_CHINA, "europe-west4", "Chinese (Simplified, China)", "cmn-Hans-CN", "chirp", T, F, F, F, F, F, F, F),
    ROW(CHINESE_CANTONESE_TRADITIONAL_HONG_KONG, "asia-northeast1", "Chinese, Cantonese (Traditional Hong Kong)", "yue-Hant-HK", "chirp", T, F, F, F, F, F, F, F),
    ROW(CHINESE_MANDARIN_TRADITIONAL_TAIWAN, "asia-northeast1", "Chinese, Mandarin (Traditional, Taiwan)", "cmn-Hant-TW", "chirp", T, F, F, F, F, F, F, F),
    ROW(CROATIAN_CROATIA, "eu", "Croatian (Croatia)", "hr-HR", "long", T, F, F, T, T, T, F, F),
    ROW(CZECH_CZECH_REPUBLIC, "us", "Czech (Czech Republic)", "cs-CZ", "long", T, F, F, T, T, T, F, F),
    ROW(DANISH_DENMARK, "us", "Danish (Denmark)", "da-DK", "telephony_short", T, F, F, F, T, T, F, F),
    ROW(DUTCH_BELGIUM, "global", "Dutch (Belgium)", "nl-BE", "telephony_short", T, F, F, T, T, T, F, F),
    ROW(DUTCH_NETHERLANDS, "eu", "Dutch (Netherlands)", "nl-NL", "telephony", T, F, T, T, T, T, F, F),
    ROW(ENGLISH_AUSTRALIA, "eu", "English (Australia)", "en-AU", "long", T, F, T, T, T, T, T, F),
    ROW(ENGLISH_CANADA, "northamerica-northeast1", "English (Canada)", "en-CA", "long", T, F, T, T, T, T, T, F),
    ROW(ENGLISH_HONG_KONG, "asia-northeast1", "English (Hong Kong)", "en-HK", "long", T, F, T, T, T, T, T, F),
    ROW(ENGLISH_INDIA, "asia-south1", "English (India)", "en-IN", "long", T, F, T, T, T, T, T, F),
    ROW(ENGLISH_IRELAND, "europe-west2", "English (Ireland)", "en-IE", "long", T, F, T, T, T, T, T, F),
    ROW(ENGLISH_NEW_ZEALAND, "global", "English (New Zealand)", "en-NZ", "long", T, F, T, T, T, T, T, F),
    ROW(ENGLISH_PAKISTAN, "asia-south1", "English (Pakistan)", "en-PK", "long", T, F, T, T, T, T, T, F),
    ROW(ENGLISH_SINGAPORE, "asia-southeast1", "English (Singapore)", "en-SG", "long", T, F, T, T, T, T, T, F),
    ROW(ENGLISH_UNITED_KINGDOM, "europe-west2", "English (United Kingdom)", "en-GB", "long", T, F, T, T, T, T, T, F),
    ROW(ENGLISH_UNITED_STATES, "us-east1", "English (United States)", "en-US", "long", T, F, T, T, T, T, T, F),
    ROW(ESTONIAN_ESTONIA, "global", "Estonian (Estonia)", "et-EE", "long", T, F, F, T, T, F, F, F),
    ROW(FILIPINO_PHILIPPINES, "asia-southeast1", "Filipino (Philippines)", "fil-PH", "long", T, F, F, T, T, F, F, F),
    ROW(FINNISH_FINLAND, "eu", "Finnish (Finland)", "fi-FI", "telephony_short", T, F, F, F, T, F, F, F),
    ROW(FRENCH_BELGIUM, "us", "French (Belgium)", "fr-BE", "telephony", T, F, T, T, T, T, T, F),
    ROW(FRENCH_CANADA, "northamerica-northeast1", "French (Canada)", "fr-CA", "telephony", T, F, T, T, T, T, F, F),
    ROW(FRENCH_FRANCE, "us", "French (France)", "fr-FR", "long", T, F, T, T, T, T, T, F),
    ROW(FRENCH_SWITZERLAND, "global", "French (Switzerland)", "fr-CH", "telephony_short", T, F, T, F, T, T, T, F),
    ROW(FULAH_SENEGAL, "us-central1", "Fulah (Senegal)", "ff-SN", "chirp", T, F, F, F, F, F, F, F),
    ROW(GALICIAN_SPAIN, "us", "Galician (Spain)", "gl-ES", "long", T, F, F, F, T, F, F, F),
    ROW(GANDA_UGANDA, "us-central1", "Ganda (Uganda)", "lg-UG", "chirp", T, F, F, F, F, F, F, F),
    ROW(GEORGIAN_GEORGIA, "europe-west4", "Georgian (Georgia)", "ka-GE", "chirp", T, F, F, F, F, F, F, F),
    ROW(GERMAN_AUSTRIA, "eu", "German (Austria)", "de-AT", "telephony", T, F, T, T, T, T, F, F),
    ROW(GERMAN_GERMANY, "us", "German (Germany)", "de-DE", "telephony", T, F, T, T, T, T, F, F),
    ROW(GERMAN_SWITZERLAND, "europe-west6", "German (Switzerland)", "de-CH", "telephony_short", T, F, T, T, T, T, F, F),
    ROW(GREEK_GREECE, "us", "Greek (Greece)", "el-GR", "long", T, F, F, T, T, F, F, F),
    ROW(GUJARATI_INDIA, "asia-south1", "Gujarati (India)", "gu-IN", "long", F, F, F, T, T, T, F, F),
    ROW(HAUSA_NIGERIA, "europe-west4", "Hausa (Nigeria)", "ha-NG", "chirp", T, F, F, F, F, F, F, F),
    ROW(HEBREW_ISRAEL, "us", "Hebrew (Israel)", "he-IL", "long", T, F, F, T, T, F, F, F),
    ROW(HINDI_INDIA, "asia-south1", "Hindi (India)", "hi-IN", "telephony", T, F, T, T, T, T, F, F),
    ROW(HUNGARIAN_HUNGARY, "eu", "Hungarian (Hungary)", "hu-HU", "long", T, F, F, T, T, F, F, F),
    ROW(ICELANDIC_ICELAND, "us", "Icelandic (Iceland)", "is-IS", "long", T, F, F, T, T, F, F, F),
    ROW(IGBO_NIGERIA, "us-central1", "Igbo (Nigeria)", "ig-NG", "chirp", T, F, F, F, F, F, F, F),
    ROW(INDONESIAN_INDONESIA, "asia-southeast1", "Indonesian (Indonesia)", "id-ID", "long", T, F, F, T, T, F, F, F),
    ROW(IRISH_IRELAND, "europe-west2", "Irish (Ireland)", "ga-IE", "chirp", T, F, F, F, F, F, F, F),
    ROW(ITALIAN_ITALY, "us", "Italian (Italy)", "it-IT", "telephony", T, F, T, T, T, T, F, F),
    ROW(ITALIAN_SWITZERLAND, "europe-west6", "Italian (Switzerland)", "it-CH", "telephony_short", T, F, T, T, T, T, F, F),
    ROW(JAPANESE_JAPAN, "asia-northeast1", "Japanese (Japan)", "ja-JP", "telephony", T, F, T, T, T, T, F, F),
    ROW(JAVANESE_INDONESIA, "asia-southeast1", "Javanese (Indonesia)", "jv-ID", "chirp", T, F, F, F, F, F, F, F),
    ROW(KABUVERDIANU_CAPE_VERDE, "europe-west4", "Kabuverdianu (Cape Verde)", "kea-CV", "chirp_2", T, F, T, T, T, F, F, F),
    ROW(KAMBA_KENYA, "us-central1", "Kamba (Kenya)", "kam-KE", "chirp_2", T, F, T, T, T, F, F, F),
    ROW(KANNADA_INDIA, "asia-south1", "Kannada (India)", "kn-IN", "long", F, F, F, T, T, T, F, F),
    ROW(KAZAKH_KAZAKHSTAN, "us-central1", "Kazakh (Kazakhstan)", "kk-KZ", "chirp", T, F, F, F, F, F, F, F),
    ROW(KHMER_CAMBODIA, "asia-southeast1", "Khmer (Cambodia)", "km-KH", "chirp", T, F, F, F, F, F, F, F),
    ROW(KINYARWANDA_RWANDA, "us-central1", "Kinyarwanda (Rwanda)", "rw-RW", "chirp", T, F, F, F, F, F, F, F),
    ROW(KOREAN_SOUTH_KOREA, "asia-northeast1", "Korean (South Korea)", "ko-KR", "telephony", T, F, T, T, T, T, F, F),
    ROW(KYRGYZ_CYRILLIC, "us-central1", "Kyrgyz (Cyrillic)", "ky-Cyrl", "chirp", T, F, F, F, F, F, F, F),
    ROW(LAO_LAOS, "asia-southeast1", "Lao (Laos)", "lo-LA", "chirp", T, F, F, F, F, F, F, F),
    ROW(LATVIAN_LATVIA, "eu", "Latvian (Latvia)", "lv-LV", "long", T, F, F, T, T, F, F, F),
    ROW(LINGALA_CONGO_KINSHASA, "europe-west4", "Lingala (Congo-Kinshasa)", "ln-CD", "chirp", T, F, F, F, F, F, F, F),
    ROW(LITHUANIAN_LITHUANIA, "global", "Lithuanian (Lithuania)", "lt-LT", "long", T, F, F, T, T, F, F, F),
    ROW(LUO_KENYA, "europe-west4", "Luo (Kenya)", "luo-KE", "chirp_2", T, F, T, T, T, F, F, F),
    ROW(LUXEMBOURGISH_LUXEMBOURG, "us-central1", "Luxembourgish (Luxembourg)", "lb-LU", "chirp", T, F, F, F, F, F, F, F),
    ROW(MACEDONIAN_NORTH_MACEDONIA, "europe-west4", "Macedonian (North Macedonia)", "mk-MK", "chirp", T, F, F, F, F, F, F, F),
    ROW(MALAY_MALAYSIA, "asia-southeast1", "Malay (Malaysia)", "ms-MY", "long", T, F, F, T, T, F, F, F),
    ROW(MALAYALAM_INDIA, "asia-south1", "Malayalam (India)", "ml-IN", "long", F, F, F, T, T, T, F, F),
    ROW(MALTESE_MALTA, "us-central1", "Maltese (Malta)", "mt-MT", "chirp", T, F, F, F, F, F, F, F),
    ROW(MAORI_NEW_ZEALAND, "europe-west4", "Maori (New Zealand)", "mi-NZ", "chirp", T, F, F, F, F, F, F, F),
    ROW(MARATHI_INDIA, "asia-south1", "Marathi (India)", "mr-IN", "long", F, F, F, T, T, T, F, F),
    ROW(MONGOLIAN_MONGOLIA, "asia-northeast1", "Mongolian (Mongolia)", "mn-MN", "chirp", T, F, F, F, F, F, F, F),
    ROW(NEPALI_NEPAL, "asia-south1", "Nepali (Nepal)", "ne-NP", "chirp", T, F, F, F, F, F, F, F),
    ROW(NORWEGIAN_BOKMÅL_NORWAY, "us", "Norwegian Bokmål (Norway)", "no-NO", "long", F, F, F, T, T, T, F, F),
    ROW(NYANJA_MALAWI, "us-central1", "Nyanja (Malawi)", "ny-MW", "chirp", T, F, F, F, F, F, F, F),
    ROW(OCCITAN_FRANCE, "europe-west4", "Occitan (France)", "oc-FR", "chirp_2", T, F, T, T, T, F, F, F),
    ROW(ORIYA_INDIA, "asia-south1", "Oriya (India)", "or-IN", "chirp", T, F, F, F, F, F, F, F),
    ROW(OROMO_ETHIOPIA, "europe-west4", "Oromo (Ethiopia)", "om-ET", "chirp", T, F, F, F, F, F, F, F),
    ROW(PASHTO, "us-central1", "Pashto", "ps", "chirp", T, F, F, F, F, F, F, F),
    ROW(PERSIAN_IRAN, "us", "Persian (Iran)", "fa-IR", "long", T, F, F, F, T, F, F, F),
    ROW(POLISH_POLAND, "us", "Polish (Poland)", "pl-PL", "telephony", T, F, T, T, T, T, F, F),
    ROW(PORTUGUESE_BRAZIL, "global", "Portuguese (Brazil)", "pt-BR", "telephony", T, F, T, T, T, T, F, F),
    ROW(PORTUGUESE_PORTUGAL, "eu", "Portuguese (Portugal)", "pt-PT", "telephony", T, F, T, T, T, T, F, F),
    ROW(PUNJABI_GURMUKHI_INDIA, "asia-south1", "Punjabi (Gurmukhi India)", "pa-Guru-IN", "chirp", T, F, F, F, F, F, F, F),
    ROW(ROMANIAN_ROMANIA, "eu", "Romanian (Romania)", "ro-RO", "long", T, F, F, T, F, F, F, F),
    ROW(RUSSIAN_RUSSIA, "us", "Russian (Russia)", "ru-RU", "long", T, F, F, T, T, F, F, F),
    ROW(SEPEDI_SOUTH_AFRICA, "us-central1", "Sepedi (South Africa)", "nso-ZA", "chirp", T, F, F, F, F, F, F, F),
    ROW(SERBIAN_SERBIA, "eu", "Serbian (Serbia)", "sr-RS", "long", T, F, F, T, T, F, F, F),
    ROW(SHONA_ZIMBABWE, "us-central1", "Shona (Zimbabwe)", "sn-ZW", "chirp", T, F, F, F, F, F, F, F),
    ROW(SINDHI_INDIA, "asia-south1", "Sindhi (India)", "sd-IN", "chirp_2", T, F, T, T, T, F, F, F),
    ROW(SINHALA_SRI_LANKA, "asia-south1", "Sinhala (Sri Lanka)", "si-LK", "chirp", T, F, F, F, F, F, F, F),
    ROW(SLOVAK_SLOVAKIA, "us", "Slovak (Slovakia)", "sk-SK", "long", T, F, F, T, T, F, F, F),
    ROW(SLOVENIAN_SLOVENIA, "global", "Slovenian (Slovenia)", "sl-SI", "long", T, F, F, T, T, F, F, F),
    ROW(SOMALI, "europe-west4", "Somali", "so", "chirp", T, F, F, F, F, F, F, F),
    ROW(SOUTHERN_SOTHO_SOUTH_AFRICA, "us-central1", "Southern Sotho (South Africa)", "st-ZA", "chirp", T, F, F, F, F, F, F, F),
    ROW(SPANISH_ARGENTINA, "us", "Spanish (Argentina)", "es-AR", "telephony_short", T, F, F, T, T, T, F, F),
    ROW(SPANISH_BOLIVIA, "us-central1", "Spanish (Bolivia)", "es-BO", "chirp", T, F, F, F, F, F, F, F),
    ROW(SPANISH_CHILE, "eu", "Spanish (Chile)", "es-CL", "telephony_short", T, F, F, T, T, T, F, F),
    ROW(SPANISH_COLOMBIA, "us", "Spanish (Colombia)", "es-CO", "telephony_short", T, F, F, T, T, T, F, F),
    ROW(SPANISH_COSTA_RICA, "europe-west4", "Spanish (Costa Rica)", "es-CR", "chirp", T, F, F, F, F, F, F, F),
    ROW(SPANISH_DOMINICAN_REPUBLIC, "us-central1", "Spanish (Dominican Republic)", "es-DO", "chirp", T, F, F, F, F, F, F, F),
    ROW(SPANISH_ECUADOR, "europe-west4", "Spanish (Ecuador)", "es-EC", "chirp", T, F, F, F, F, F, F, F),
    ROW(SPANISH_EL_SALVADOR, "us-central1", "Spanish (El Salvador)", "es-SV", "chirp", T, F, F, F, F, F, F, F),
    ROW(SPANISH_GUATEMALA, "europe-west4", "Spanish (Guatemala)", "es-GT", "chirp", T, F, F, F, F, F, F, F),
    ROW(SPANISH_HONDURAS, "us-central1", "Spanish (Honduras)", "es-HN", "chirp", T, F, F, F, F, F, F, F),
    ROW(SPANISH_LATIN_AMERICAN, "asia-southeast1", "Spanish (Latin American)", "es-419", "chirp_2", T, F, T, T, T, F, F, F),
    ROW(SPANISH_MEXICO, "us-east1", "Spanish (Mexico)", "es-MX", "telephony", T, F, T, T, T, T, F, F),
    ROW(SPANISH_NICARAGUA, "europe-west4", "Spanish (Nicaragua)", "es-NI", "chirp", T, F, F, F, F, F, F, F),
    ROW(SPANISH_PANAMA, "us-central1", "Spanish (Panama)", "es-PA", "chirp", T, F, F, F, F, F, F, F),
    ROW(SPANISH_PERU, "eu", "Spanish (Peru)", "es-PE", "telephony_short", T, F, F, T, T, T, F, F),
    ROW(SPANISH_PUERTO_RICO, "us-central1", "Spanish (Puerto Rico)", "es-PR", "chirp", T, F, F, F, F, F, F, F),
    ROW(SPANISH_SPAIN, "global", "Spanish (Spain)", "es-ES", "telephony", T, F, T, T, T, T, F, F),
    ROW(SPANISH_UNITED_STATES, "us-east1", "Spanish (United States)", "es-US", "telephony", T, F, T, T, T, T, F, F),
    ROW(SPANISH_URUGUAY, "europe-west4", "Spanish (Uruguay)", "es-UY", "chirp", T, F, F, F, F, F, F, F),
    ROW(SPANISH_VENEZUELA, "global", "Spanish (Venezuela)", "es-VE", "telephony_short", T, F, F, T, T, T, F, F),
    ROW(SUNDANESE_INDONESIA, "asia-southeast1", "Sundanese (Indonesia)", "su-ID", "chirp", T, F, F, F, F, F, F, F),
    ROW(SWAHILI, "us-central1", "Swahili", "sw", "chirp", T, F, F, F, F, F, F, F),
    ROW(SWAHILI_KENYA, "europe-west4", "Swahili (Kenya)", "sw-KE", "chirp", T, F, F, F, F, F, F, F),
    ROW(SWATI_LATIN_SOUTH_AFRICA, "eu", "Swati (Latin, South Africa)", "ss-Latn-ZA", "long", F, F, F, F, T, T, F, F),
    ROW(SWEDISH_SWEDEN, "us", "Swedish (Sweden)", "sv-SE", "telephony_short", T, F, F, F, T, F, F, F),
    ROW(TAJIK_TAJIKISTAN, "us-central1", "Tajik (Tajikistan)", "tg-TJ", "chirp", T, F, F, F, F, F, F, F),
    ROW(TAMIL_INDIA, "eu", "Tamil (India)", "ta-IN", "long", F, F, F, T, T, T, F, F),
    ROW(TELUGU_INDIA, "asia-south1", "Telugu (India)", "te-IN", "long", F, F, F, T, T, T, F, F),
    ROW(THAI_THAILAND, "asia-southeast1", "Thai (Thailand)", "th-TH", "long", T, F, F, T, T, F, F, F),
    ROW(TSONGA_SOUTH_AFRICA, "us-central1", "Tsonga (South Africa)", "ts-ZA", "chirp", T, F, F, F, F, F, F, F),
    ROW(TSWANA_LATIN_SOUTH_AFRICA, "europe-west4", "Tswana (Latin, South Africa)", "tn-Latn-ZA", "chirp", T, F, F, F, F, F, F, F),
    ROW(TURKISH_TURKEY, "global", "Turkish (Turkey)", "tr-TR", "telephony_short", T, F, F, F, T, F, F, F),
    ROW(UKRAINIAN_UKRAINE, "us", "Ukrainian (Ukraine)", "uk-UA", "long", T, F, F, T, T, F, F, F),
    ROW(UMBUNDU_ANGOLA, "europe-west4", "Umbundu (Angola)", "umb-AO", "chirp_2", T, F, T, T, T, F, F, F),
    ROW(URDU_PAKISTAN, "asia-south1", "Urdu (Pakistan)", "ur-PK", "long", F, F, F, T, T, T, F, F),
    ROW(UZBEK_UZBEKISTAN, "us-central1", "Uzbek (Uzbekistan)", "uz-UZ", "chirp", T, F, F, F, F, F, F, F),
    ROW(VENDA_SOUTH_AFRICA, "europe-west4", "Venda (South Africa)", "ve-ZA", "chirp", T, F, F, F, F, F, F, F),
    ROW(VIETNAMESE_VIETNAM, "asia-southeast1", "Vietnamese (Vietnam)", "vi-VN", "telephony_short", T, F, F, F, T, F, F, F),
    ROW(WELSH_UNITED_KINGDOM, "europe-west2", "Welsh (United Kingdom)", "cy-GB", "chirp", T, F, F, F, F, F, F, F),
    ROW(WOLOF_SENEGAL, "us-central1", "Wolof (Senegal)", "wo-SN", "chirp", T, F, F, F, F, F, F, F),
    ROW(XHOSA_SOUTH_AFRICA, "europe-west4", "Xhosa (South Africa)", "xh-ZA", "chirp", T, F, F, F, F, F, F, F),
    ROW(YORUBA_NIGERIA, "us-central1", "Yoruba (Nigeria)", "yo-NG", "chirp", T, F, F, F, F, F, F, F),
    ROW(ZULU_SOUTH_AFRICA, "europe-west4", "Zulu (South Africa)", "zu-ZA", "chirp", T, F, F, F, F, F, F, F),
}};
// clang-format on

#undef ROW

// Lookups index ROWS by the enumerator's value, so the rows must follow the declaration order.
constexpr bool rows_follow_declaration_order() {
    // Also catches a table that is too short. The array always has SPEECH_MODEL_COUNT elements,
    // and those without a ROW are zero-filled, so their member is enumerator 0 and differs from
    // their index. Too many rows do not compile at all.
    for (std::size_t i = 0; i < ROWS.size(); ++i) {
        // If the Albanian and Amharic rows were swapped, i = 1 would meet AMHARIC_ETHIOPIA, whose
        // value is 2, and the check would fail there.
        if (static_cast<std::size_t>(ROWS[i].member) != i) return false;
    }
    return true;
}
// Turns a misplaced row into a build error; without it, row() would quietly return another
// language's data. A new language needs three edits that agree: the enumerator, its row at the
// same position, and SPEECH_MODEL_COUNT.
static_assert(rows_follow_declaration_order());

// Maps an enumerator to its table line in constant time. The reference points into static storage,
// so callers may keep it for as long as the program runs.
const Row& row(SpeechModel member) {
    // The enum's underlying type is an unsigned byte, so the index lies between 0 and 255 and the
    // upper bound is the only one to test.
    const auto index = static_cast<std::size_t>(member);
    // A scoped enum can still hold a value that has no enumerator, for instance after a cast from
    // a stored number. static_cast<SpeechModel>(200) gives index 200, which is not below 168, so
    // it throws here instead of reading past the table.
    if (index >= ROWS.size()) throw std::out_of_range("not a SpeechModel member");
    return ROWS[index];
}

// Copies the enumerators out of the rows into an array of their own. A span needs its elements
// side by side, and inside ROWS each enumerator is separated from the next by a name and a record.
constexpr std::array<SpeechModel, SPEECH_MODEL_COUNT> members() {
    // The braces set every element to enumerator 0 first; the loop then overwrites all of them,
    // because this array and ROWS have the same length.
    std::array<SpeechModel, SPEECH_MODEL_COUNT> out{};
    for (std::size_t i = 0; i < ROWS.size(); ++i) out[i] = ROWS[i].member;
    return out;
}
// Computed at compile time and kept in static storage, which is what allows all_speech_models() to
// hand out a view of it without copying.
constexpr std::array<SpeechModel, SPEECH_MODEL_COUNT> MEMBERS = members();

// Builds the language list in two steps: move the English names to the front, then sort each part
// separately. A single sort over everything would put "Afrikaans (South Africa)" ahead of "English
// (Australia)".
std::vector<std::string> ordered_display_names() {
    std::vector<std::string> names;
    names.reserve(ROWS.size());
    // emplace_back constructs the string in place from the view. The conversion from string_view
    // to string is explicit, so push_back would not accept the view as it is.
    for (const auto& r : ROWS) names.emplace_back(r.value.display_name);
    // Returns the position just after the last English name, which is the border for both sorts.
    // The table has ten such names, so they take positions 0 to 9 and the others start at 10. The
    // order kept within each part here does not matter in the end, since both parts are sorted
    // afterwards.
    const auto english_end = std::stable_partition(names.begin(), names.end(), [](const auto& n) {
        // Matches the word anywhere in the name, not just at the start, and is case-sensitive.
        return n.find("English") != std::string::npos;
    });
    // std::string compares its chars as unsigned bytes, and byte order of UTF-8 is code-point
    // order, so "Bokmål" sorts exactly where its code points put it.
    std::sort(names.begin(), english_end);
    // Starts at the border, so the English names stay in front. The first name after them becomes
    // "Afrikaans (South Africa)" and the last is "Zulu (South Africa)".
    std::sort(english_end, names.end());
    return names;
}

}  // namespace

// Gives all columns of a language at once, and is the common path of the single-column accessors
// below. They therefore share row()'s behaviour: std::out_of_range for a value outside the enum,
// and otherwise data that stays valid for the whole run.
const SpeechModelRecord& record(SpeechModel member) {
    return row(member).value;
}

// The span refers to the static array and owns nothing, so it can be copied and kept freely.
// Element i is the enumerator with value i.
std::span<const SpeechModel> all_speech_models() {
    return MEMBERS;
}

// Reads the name from the row rather than the record, since the enumerator's spelling is not one
// of the record's columns. Like record(), it throws for a value outside the enum.
std::string_view member_name(SpeechModel member) {
    return row(member).name;
}

// Differs between regions of one language: "us-east1" for English (United States) but
// "europe-west2" for English (United Kingdom). It has to be looked up per member, not per
// language.
std::string_view location(SpeechModel member) {
    return record(member).location;
}
// The inverse of find_enum_from_display_name(): passing the result back there yields the same
// member, as long as no two rows share a display name.
std::string_view display_name(SpeechModel member) {
    return record(member).display_name;
}
// Not always a language and a region. The table also holds "ps", "ky-Cyrl", "es-419" and
// "cmn-Hans-CN", so code that splits the tag must not expect exactly two parts.
std::string_view bcp47(SpeechModel member) {
    return record(member).bcp47;
}
// One of "long", "telephony", "telephony_short", "chirp" or "chirp_2" in the present rows. Regions
// of one language can differ: Bengali (India) has "long" and Bengali (Bangladesh) has "chirp".
std::string_view model(SpeechModel member) {
    return record(member).model;
}
// Can vary within a language: false for Arabic (Algeria), true for Arabic (Tunisia).
bool automatic_punctuation(SpeechModel member) {
    return record(member).automatic_punctuation;
}
// False in every row at present, so a caller's branch for true is not reached with this table.
bool diarization(SpeechModel member) {
    return record(member).diarization;
}
// Set separately from word_level_confidence: French (Switzerland) has this one true and the other
// false.
bool model_adaptation(SpeechModel member) {
    return record(member).model_adaptation;
}
bool word_level_confidence(SpeechModel member) {
    return record(member).word_level_confidence;
}
// Cannot be worked out from model(): Romanian (Romania) has false with "long", while Russian
// (Russia) has true with the same model.
bool profanity_filter(SpeechModel member) {
    return record(member).profanity_filter;
}
bool spoken_punctuation(SpeechModel member) {
    return record(member).spoken_punctuation;
}
// True only for the ten English rows and for French in Belgium, France and Switzerland; French
// (Canada) has false.
bool spoken_emojis(SpeechModel member) {
    return record(member).spoken_emojis;
}
// False in every row at present, as diarization is.
bool score(SpeechModel member) {
    return record(member).score;
}

// Scans the rows from the top and stops at the first match, so if two rows had the same display
// name the later one could never be found. No compile-time check guards against that. The cost is
// at most 168 short comparisons.
std::optional<SpeechModel> find_enum_from_display_name(std::string_view text) {
    for (const auto& r : ROWS) {
        // Compares length and bytes, with no trimming, case folding or Unicode normalization.
        // "english (united states)" does not match, nor does "Norwegian Bokmål (Norway)" when its
        // å is encoded as different code points.
        if (r.value.display_name == text) return r.member;
    }
    // Empty text ends up here too, because no row has an empty display name.
    return std::nullopt;
}

// The strict form of the search above, for callers that cannot go on without a member. The two
// share one matching rule, so a name is accepted by both or by neither.
SpeechModel get_enum_from_display_name(std::string_view text) {
    if (auto member = find_enum_from_display_name(text)) return *member;
    // The view is copied into a string because the message must outlive the caller's text, and
    // because joining needs a std::string operand.
    throw std::invalid_argument("No SpeechModel found with display name: " + std::string(text));
}

std::vector<std::string> get_all_display_names() {
    // Built on the first call only. The language makes this initialization safe when several
    // threads arrive together, and if building the list throws, the next call tries again.
    static const std::vector<std::string> names = ordered_display_names();
    // Returns a copy, so a caller may change its list without affecting the shared one. Each call
    // therefore copies all 168 strings; keep the result instead of calling this in a loop.
    return names;
}

}  // namespace velmora::backend
