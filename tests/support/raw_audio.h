#pragma once

// Raw 16 kHz mono s16le audio for the capture tests: a file's bytes, and a tone that sounds like
// nothing in the speech files, so a test can tell which source a capture read.

#include <QByteArray>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>

inline QByteArray read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string s((std::istreambuf_iterator<char>(in)), {});
    return QByteArray(s.data(), static_cast<qsizetype>(s.size()));
}

// Three seconds of a 440 Hz tone.
inline QByteArray tone() {
    QByteArray pcm;
    for (int i = 0; i < 3 * 16000; ++i) {
        const auto sample =
            static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * 440 * i / 16000));
        pcm.append(static_cast<char>(sample & 0xff));
        pcm.append(static_cast<char>((sample >> 8) & 0xff));
    }
    return pcm;
}
