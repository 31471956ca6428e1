/*
 * Supplies float samples for tests, either computed sine waves or synthesized speech. For speech,
 * espeak_speech first looks for the program on PATH, then runs it so that it writes a WAV file in
 * the temporary directory, parses that file into a Wav and deletes it. Failure is reported as
 * false or nullopt, so a test can tell that no speech was produced and decide for itself what to
 * do.
 */
#pragma once
// Test helpers: tones, and speech made by espeak-ng (run without a shell).

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace kivo::capture::testing {

inline std::vector<float> tone(double hz, std::uint32_t rate, std::size_t samples,
                               float amplitude) {
    std::vector<float> out(samples);
    // The phase is computed from the index in double, not accumulated, so long tones don't drift.
    // At 1000 Hz and rate 8000, sample 2 has phase pi/2 and equals the amplitude.
    for (std::size_t i = 0; i < samples; ++i)
        out[i] =
            amplitude * static_cast<float>(std::sin(2 * M_PI * hz * static_cast<double>(i) / rate));
    return out;
}

// Runs a program found on PATH with arguments; true when it exited with status 0.
inline bool run_program(const std::vector<std::string>& argv) {
    // The pointers borrow argv's strings, which outlive the child's start. argv needs at least the
    // program name, because args[0] is what gets looked up.
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
        return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return false;
    // A child ended by a signal fails WIFEXITED and so counts as a failure.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline bool program_exists(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (path == nullptr)
        return false;
    std::string all = path;
    std::size_t start = 0;
    // For "/usr/bin:/bin", the first turn takes "/usr/bin" and moves start to 9; the second finds
    // no colon, takes "/bin" and stops.
    while (start <= all.size()) {
        std::size_t end = all.find(':', start);
        std::string dir =
            all.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!dir.empty() && std::filesystem::exists(std::filesystem::path(dir) / name))
            return true;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return false;
}

struct Wav {
    std::uint32_t rate = 0;
    std::vector<float> samples;
};

// Reads a mono 16-bit PCM WAV file (what espeak-ng writes).
inline std::optional<Wav> read_wav(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<unsigned char> b((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
    auto u32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) |
                                          (b[at + 3] << 24));
    };
    if (b.size() < 12 || std::string(b.begin(), b.begin() + 4) != "RIFF")
        return std::nullopt;
    Wav wav;
    std::size_t at = 12;
    while (at + 8 <= b.size()) {
        std::string id(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at) + 4);
        std::uint32_t size = u32(at + 4);
        // The rate sits 4 bytes into the chunk body, after the format and channel count, hence at
        // + 12. If "data" came first, rate would stay 0.
        if (id == "fmt " && at + 16 <= b.size())
            wav.rate = u32(at + 12);
        if (id == "data") {
            // A declared size that runs past the end of the file is cut to the bytes present, and
            // a lone last byte is dropped. Bytes 00 80 become -32768 and so -1.0.
            std::size_t end = std::min(b.size(), at + 8 + size);
            for (std::size_t i = at + 8; i + 1 < end; i += 2)
                wav.samples.push_back(static_cast<std::int16_t>(b[i] | (b[i + 1] << 8)) / 32768.0f);
            return wav;
        }
        // RIFF chunks are padded to even length: a 5-byte body at offset 12 puts the next chunk at
        // 26.
        at += 8 + size + (size & 1);
    }
    return std::nullopt;
}

// Speech from espeak-ng, or nullopt when espeak-ng is not installed.
inline std::optional<Wav> espeak_speech(const std::string& text) {
    if (!program_exists("espeak-ng"))
        return std::nullopt;
    // The process id keeps test programs that run at the same time from overwriting each other's
    // file.
    auto path = std::filesystem::temp_directory_path() /
                ("kivo-speech-" + std::to_string(::getpid()) + ".wav");
    if (!run_program({"espeak-ng", "-w", path.string(), text}))
        return std::nullopt;
    auto wav = read_wav(path);
    std::filesystem::remove(path);
    return wav;
}

}  // namespace kivo::capture::testing
