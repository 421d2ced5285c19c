#include "localcloud/recognizer.h"

#include <pocketsphinx.h>
#include <sphinxbase/ckd_alloc.h>
#include <sphinxbase/err.h>

#include <chrono>
#include <mutex>
#include <string_view>

namespace velmora::localcloud {
namespace {

// The wake word, spelled as espeak-ng and most speakers say it ("zee-low"); the dictionary has
// no entry for it.
constexpr const char* WAKE_WORD = "zelo";
constexpr const char* WAKE_WORD_PHONES = "Z IY L OW";
constexpr const char* WAKE_WORD_SEARCH = "wake_word";
// Keyphrase spotting's detection threshold. On four espeak-ng voices (en-us, en-us+m1, en+klatt,
// en-us+f2) every value from 1e-10 to 1e-15 caught the wake word in all four and raised no false
// alarm in twelve sentences without it; 1e-5 caught one voice, 1e-25 and lower gave false alarms.
constexpr const char* WAKE_WORD_THRESHOLD = "1e-12";

// The voice-activity detection's threshold on the log ratio of signal to noise level (the
// decoder's default is 2.0). Until the first speech has given it a loudness to compare with, the
// detection has only this ratio, and its noise estimate starts from a twentieth of the first
// frame's level: at 2.0, the low-level noise of the silence before someone speaks (a second or
// more of it) is taken for speech. That false utterance either runs into the real one, which then
// starts with a second of silence decoded as words, or ends on its own and drags the cepstral
// mean that the following utterances are normalised with towards silence; both turned a spoken
// sentence into two or three wrong words, and hid the wake word after 1.5 s of silence. On the
// en-us+m1 voice with 0.3 to 6 s of silence in front, 3.0 still let some through, 3.5 none, and
// from 5.0 on speech itself no longer counted.
constexpr const char* VAD_THRESHOLD = "3.5";

// Samples handed to the decoder at a time: the voice-activity state is read after each, so an
// utterance's end is seen within this much audio.
constexpr std::size_t BLOCK_SAMPLES = 800;  // 50 ms

// The decoder logs a great deal to standard error by default; the service logs for it.
void quiet_decoder_logging() {
    static std::once_flag once;
    std::call_once(once, [] { err_set_logfp(nullptr); });
}

struct ConfigFree {
    void operator()(cmd_ln_t* config) const { cmd_ln_free_r(config); }
};
struct DecoderFree {
    void operator()(ps_decoder_t* decoder) const { ps_free(decoder); }
};

void require_file(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        throw RecognizerError("the speech model is incomplete: " + path.string() + " is missing");
    }
}

}  // namespace

struct Recognizer::Decoder {
    std::unique_ptr<cmd_ln_t, ConfigFree> config;
    std::unique_ptr<ps_decoder_t, DecoderFree> ps;
    bool wake_word_mode = false;
    std::string dictation_search;  // the language model's search
    bool listening_for_wake_word = false;
    bool in_utterance = false;  // the decoder has heard speech since the utterance began
    double load_seconds = 0;

    void check(int status, const char* what) const {
        if (status < 0) throw RecognizerError(std::string("speech decoder: ") + what + " failed");
    }
    void start() { check(ps_start_utt(ps.get()), "starting an utterance"); }

    // Ends the current utterance and returns its hypothesis ("" when it had no words).
    std::string end() {
        check(ps_end_utt(ps.get()), "ending an utterance");
        in_utterance = false;
        const char* hyp = ps_get_hyp(ps.get(), nullptr);
        return hyp != nullptr ? std::string(hyp) : std::string();
    }

    void use_search(bool wake_word) {
        listening_for_wake_word = wake_word;
        check(ps_set_search(ps.get(), wake_word ? WAKE_WORD_SEARCH : dictation_search.c_str()),
              "switching the search");
    }

    // What an utterance that just ended means, and which search listens next.
    void conclude(const std::string& hyp, std::vector<RecognizerEvent>& events) {
        if (listening_for_wake_word) {
            if (hyp.empty()) return;
            events.push_back({RecognizerEvent::Kind::Activated, {}});
            use_search(false);
            return;
        }
        if (hyp.empty()) return;  // noise or a breath: still waiting for words
        events.push_back({RecognizerEvent::Kind::Final, hyp});
        if (wake_word_mode) use_search(true);
    }
};

Recognizer::Recognizer(const Config& config) : _decoder(std::make_unique<Decoder>()) {
    quiet_decoder_logging();
    const auto started = std::chrono::steady_clock::now();
    const auto hmm = config.model_dir / "en-us";
    const auto lm = config.model_dir / "en-us.lm.bin";
    const auto dict = config.model_dir / "cmudict-en-us.dict";
    require_file(hmm / "mdef");
    require_file(lm);
    require_file(dict);

    auto& d = *_decoder;
    d.wake_word_mode = config.wake_word;
    d.config.reset(cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(),
                               "-dict", dict.c_str(), "-kws_threshold", WAKE_WORD_THRESHOLD,
                               "-vad_threshold", VAD_THRESHOLD, nullptr));
    if (!d.config) throw RecognizerError("the speech decoder's configuration was refused");
    d.ps.reset(ps_init(d.config.get()));
    if (!d.ps) {
        throw RecognizerError("the speech model in " + config.model_dir.string() +
                              " could not be loaded");
    }
    const char* search = ps_get_search(d.ps.get());
    d.dictation_search = search != nullptr ? search : "";
    if (config.wake_word) {
        char* known = ps_lookup_word(d.ps.get(), WAKE_WORD);
        ckd_free(known);
        if (known == nullptr) {
            d.check(ps_add_word(d.ps.get(), WAKE_WORD, WAKE_WORD_PHONES, TRUE),
                    "adding the wake word");
        }
        d.check(ps_set_keyphrase(d.ps.get(), WAKE_WORD_SEARCH, WAKE_WORD), "wake word spotting");
        d.use_search(true);
    }
    d.start();
    d.load_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

Recognizer::~Recognizer() = default;

double Recognizer::load_seconds() const {
    return _decoder->load_seconds;
}

std::vector<RecognizerEvent> Recognizer::process(std::span<const std::int16_t> samples) {
    auto& d = *_decoder;
    std::vector<RecognizerEvent> events;
    while (!samples.empty()) {
        const auto block = samples.first(std::min(samples.size(), BLOCK_SAMPLES));
        samples = samples.subspan(block.size());
        d.check(ps_process_raw(d.ps.get(), block.data(), block.size(), FALSE, FALSE),
                "decoding audio");
        const bool in_speech = ps_get_in_speech(d.ps.get()) != 0;
        if (d.listening_for_wake_word) {
            // The keyphrase search reports the wake word as soon as it is spoken, often before
            // the speaker pauses: what follows belongs to the dictation.
            const char* hyp = ps_get_hyp(d.ps.get(), nullptr);
            if (hyp != nullptr && *hyp != '\0') {
                d.end();
                d.conclude(WAKE_WORD, events);
                d.start();
                continue;
            }
        }
        if (in_speech) {
            d.in_utterance = true;
        } else if (d.in_utterance) {
            const auto hyp = d.end();
            d.conclude(hyp, events);
            d.start();
        }
    }
    return events;
}

std::vector<RecognizerEvent> Recognizer::finish() {
    auto& d = *_decoder;
    std::vector<RecognizerEvent> events;
    const auto hyp = d.end();
    d.conclude(hyp, events);
    d.start();
    return events;
}

}  // namespace velmora::localcloud
