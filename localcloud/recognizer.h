#pragma once

// Offline English speech recognition for the local transcription service: one PocketSphinx
// decoder per stream, fed 16 kHz mono 16-bit samples, cutting utterances where its voice-activity
// detection hears the speech end. In wake-word mode it first listens for the wake word "zelo"
// only, and transcribes the one utterance that follows it.
//
// A recogniser is not thread-safe; it belongs to one thread at a time.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace velmora::localcloud {

// The speech model cannot be loaded, or the decoder failed on its input.
class RecognizerError : public base::Error {
  public:
    using Error::Error;
};

struct RecognizerEvent {
    enum class Kind {
        Final,      // one utterance's words, in `text`
        Activated,  // the wake word was heard; the next utterance is transcribed
    };
    Kind kind;
    std::string text;
};

class Recognizer {
  public:
    struct Config {
        // Holds en-us/ (the acoustic model), en-us.lm.bin and cmudict-en-us.dict.
        std::filesystem::path model_dir = "/usr/share/pocketsphinx/model/en-us";
        bool wake_word = false;
    };

    // Loads the model (a few tenths of a second). Throws RecognizerError.
    explicit Recognizer(const Config& config);
    ~Recognizer();
    Recognizer(const Recognizer&) = delete;
    Recognizer& operator=(const Recognizer&) = delete;

    // Decodes the next samples of the stream; returns what ended within them: a Final for each
    // utterance with words whose speech ended, an Activated when the wake word was heard. Throws
    // RecognizerError.
    std::vector<RecognizerEvent> process(std::span<const std::int16_t> samples);

    // The stream has ended: the utterance still open, if it had words, as a Final (or, while
    // waiting for the wake word, an Activated if it was the wake word). The recogniser is ready
    // for a new stream afterwards. Throws RecognizerError.
    std::vector<RecognizerEvent> finish();

    // How long loading the model took, for the log.
    double load_seconds() const;

  private:
    struct Decoder;
    std::unique_ptr<Decoder> _decoder;
};

}  // namespace velmora::localcloud
