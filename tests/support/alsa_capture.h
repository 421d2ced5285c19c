#pragma once

// ALSA capture devices turned into readers of raw speech files (16 kHz mono s16le), paced in
// real time by the JACK dummy server of the `jack` fixture; a plain null slave would deliver the
// whole file at once. Write a configuration to a file and point ALSA_CONFIG_PATH at it before
// PortAudio starts. With `copy`, every frame the program read is also written to that file, so a
// test sees what a reader of the device really took.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

// One file-backed capture device; the name "default" makes it ALSA's default device.
struct AlsaFileDevice {
    std::string name;
    std::string infile;
    std::string copy = "/dev/null";
};

inline std::string alsa_file_devices_config(const std::vector<AlsaFileDevice>& devices) {
    std::string text;
    for (const auto& device : devices) {
        text += (device.name == "default" ? "pcm.!default" : "pcm." + device.name) +
                " {\n"
                "  type asym\n"
                "  playback.pcm { type null }\n"
                "  capture.pcm {\n"
                "    type file\n"
                "    slave.pcm { type plug slave.pcm { type jack capture_ports { 0 "
                "\"system:capture_1\" } } }\n"
                "    file \"" +
                device.copy +
                "\"\n"
                "    infile \"" +
                device.infile +
                "\"\n"
                "    format \"raw\"\n"
                "  }\n"
                "}\n";
    }
    return text;
}

// Replaces the configuration file at `path` with a new file. ALSA reloads its configuration when
// a file's inode or modification time changes; its time counts whole seconds, so a change
// written in place within the same second would go unnoticed.
inline void write_alsa_config(const std::string& path, const std::string& text) {
    const std::string next = path + ".next";
    std::ofstream(next) << text;
    std::rename(next.c_str(), path.c_str());
}

inline std::string alsa_file_capture_config(const std::string& infile,
                                            const std::string& copy = "/dev/null") {
    return alsa_file_devices_config({{"default", infile, copy}});
}

// Writes that configuration into `dir` and points ALSA_CONFIG_PATH at it, for the sound library
// of this process and of the programs it starts.
inline void use_alsa_file_capture(const std::string& dir, const std::string& infile) {
    const std::string conf = dir + "/asound.conf";
    std::ofstream(conf) << alsa_file_capture_config(infile);
    ::setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
}
