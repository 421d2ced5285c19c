#pragma once

// ALSA's default capture device turned into a reader of a raw speech file (16 kHz mono s16le),
// paced in real time by the JACK dummy server of the `jack` fixture; a plain null slave would
// deliver the whole file at once. Write it to a file and point ALSA_CONFIG_PATH at it before
// PortAudio starts. With `copy`, every frame the program read is also written to that file, so a
// test sees what a reader of the device really took.

#include <cstdlib>
#include <fstream>
#include <string>

inline std::string alsa_file_capture_config(const std::string& infile,
                                            const std::string& copy = "/dev/null") {
    return "pcm.!default {\n"
           "  type asym\n"
           "  playback.pcm { type null }\n"
           "  capture.pcm {\n"
           "    type file\n"
           "    slave.pcm { type plug slave.pcm { type jack capture_ports { 0 \"system:capture_1\" "
           "} } }\n"
           "    file \"" +
           copy +
           "\"\n"
           "    infile \"" +
           infile +
           "\"\n"
           "    format \"raw\"\n"
           "  }\n"
           "}\n";
}

// Writes that configuration into `dir` and points ALSA_CONFIG_PATH at it, for the sound library
// of this process and of the programs it starts.
inline void use_alsa_file_capture(const std::string& dir, const std::string& infile) {
    const std::string conf = dir + "/asound.conf";
    std::ofstream(conf) << alsa_file_capture_config(infile);
    ::setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
}
