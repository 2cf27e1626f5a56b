// Real-world wave files, as their manifest classes them: a "play" file's
// clip renders its samples as sox decodes them; a "silent" or "bad" one
// gives no clip, or one that plays silence. The device mixes at the file's
// own rate, so what it renders is the file's samples themselves.
#include "SoundClip.h"
#include "WaveImage.h"
#include "dsound_testing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The longest stretch compared; longer files are cut there.
constexpr double kSeconds = 2.0;

struct Entry {
    std::string file;
    std::string kind;  // "play", "silent" or "bad"
    std::string name;  // the test's name
};

void PrintTo(const Entry& e, std::ostream* os) {
    *os << e.file;
}

fs::path Folder() {
    return QV_WAV_CORPUS;
}

std::vector<Entry> Manifest() {
    std::vector<Entry> entries;
    std::ifstream in(Folder() / "MANIFEST.tsv");
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::stringstream row(line);
        for (std::string field; std::getline(row, field, '\t');) fields.push_back(field);
        if (fields.size() < 5) continue;
        std::string name;
        for (char c : fields[0]) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        entries.push_back({fields[0], fields[4], name});
    }
    return entries;
}

std::vector<BYTE> ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// sox's decoding of path to interleaved float samples, up to kSeconds; false
// when sox refuses the file.
bool SoxDecode(const fs::path& path, std::vector<float>* samples) {
    int out[2];
    if (pipe(out) != 0) return false;
    const pid_t child = fork();
    if (child == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        const std::string seconds = std::to_string(kSeconds);
        execl(QV_SOX, QV_SOX, "-q", "-D", path.c_str(), "-t", "raw", "-e", "floating-point", "-b", "32", "-L", "-",
              "trim", "0", seconds.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string bytes;
    char chunk[65536];
    for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) > 0;) bytes.append(chunk, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
    samples->resize(bytes.size() / sizeof(float));
    std::memcpy(samples->data(), bytes.data(), samples->size() * sizeof(float));
    return true;
}

// The RMS of what is left of y after its least-squares fit onto the columns
// of x (rows of channels values).
double FitResidual(const std::vector<float>& x, int channels, const std::vector<float>& y) {
    const std::size_t n = y.size();
    std::vector<double> a(static_cast<std::size_t>(channels * channels)), b(static_cast<std::size_t>(channels));
    for (std::size_t i = 0; i < n; ++i) {
        for (int j = 0; j < channels; ++j) {
            b[j] += x[i * channels + j] * double(y[i]);
            for (int k = 0; k < channels; ++k) a[j * channels + k] += x[i * channels + j] * double(x[i * channels + k]);
        }
    }
    // Gauss-Jordan with a tiny ridge: identical channels make a singular system.
    for (int j = 0; j < channels; ++j) a[j * channels + j] += 1e-9;
    for (int p = 0; p < channels; ++p) {
        for (int r = 0; r < channels; ++r) {
            if (r == p) continue;
            const double f = a[r * channels + p] / a[p * channels + p];
            for (int k = 0; k < channels; ++k) a[r * channels + k] -= f * a[p * channels + k];
            b[r] -= f * b[p];
        }
    }
    double error = 0;
    for (std::size_t i = 0; i < n; ++i) {
        double fit = 0;
        for (int j = 0; j < channels; ++j) fit += b[j] / a[j * channels + j] * x[i * channels + j];
        error += (y[i] - fit) * (y[i] - fit);
    }
    return std::sqrt(error / static_cast<double>(n ? n : 1));
}

class CorpusFile : public ::testing::TestWithParam<Entry> {};

TEST(WavCorpus, IsThereWithEveryFileItLists) {
    if (!fs::is_directory(Folder())) GTEST_SKIP() << "no WAV corpus at " << Folder() << " (QUORVEL_WAV_CORPUS)";
    const std::vector<Entry> entries = Manifest();
    EXPECT_GT(entries.size(), 40u);
    for (const Entry& e : entries) {
        EXPECT_TRUE(fs::is_regular_file(Folder() / e.file)) << e.file;
        EXPECT_TRUE(e.kind == "play" || e.kind == "silent" || e.kind == "bad") << e.file << ": " << e.kind;
    }
}

TEST_P(CorpusFile, BehavesAsItsClassSays) {
    const Entry& e = GetParam();
    const fs::path path = Folder() / e.file;
    const std::vector<BYTE> image = ReadAll(path);
    const WAVEFORMATEX* format = nullptr;
    const BYTE* data = nullptr;
    DWORD dataSize = 0;
    WaveImageParse(image.data(), static_cast<DWORD>(image.size()), &format, &data, &dataSize);
    const int rate = format && e.kind == "play" ? static_cast<int>(format->nSamplesPerSec) : 48000;

    LPDIRECTSOUND device = nullptr;
    qv::testing::PullOutput* output = nullptr;
    ASSERT_EQ(qv::testing::CreatePullDevice(rate, &device, &output), DS_OK) << rate << " Hz";
    SoundClip* clip = SoundClipCreateFromFile(device, path.c_str(), 1);

    if (e.kind != "play") {
        if (clip) {
            SoundClipPlay(clip, 0, 0);
            std::vector<float> out(2 * 4096);
            output->Render(out.data(), 4096);
            for (float v : out) ASSERT_EQ(v, 0.0f) << "a " << e.kind << " file sounds";
            SoundClipDestroy(clip);
        }
        device->Release();
        return;
    }

    if (std::string(QV_SOX).empty()) GTEST_SKIP() << "sox is not installed: nothing to compare with";
    ASSERT_NE(clip, nullptr);
    ASSERT_NE(clip->buffers[0], nullptr);
    const int channels = clip->format->nChannels;
    std::vector<float> expected;
    if (!SoxDecode(path, &expected)) {
        // sox refuses fewer valid bits than the container holds, which is
        // played as the whole container: compare with a copy that says so.
        ASSERT_EQ(format->wFormatTag, WAVE_FORMAT_EXTENSIBLE) << "sox refuses the file";
        std::vector<BYTE> copy = image;
        const std::size_t valid = static_cast<std::size_t>(reinterpret_cast<const BYTE*>(format) - image.data()) + 18;
        copy[valid] = static_cast<BYTE>(format->wBitsPerSample);
        copy[valid + 1] = 0;
        const fs::path patched = fs::path(::testing::TempDir()) / ("corpus_" + std::to_string(getpid()) + ".wav");
        std::ofstream(patched, std::ios::binary)
            .write(reinterpret_cast<const char*>(copy.data()), static_cast<std::streamsize>(copy.size()));
        const bool decoded = SoxDecode(patched, &expected);
        fs::remove(patched);
        ASSERT_TRUE(decoded) << "sox refuses the file, with its valid bits or without";
    }
    const std::size_t frames = expected.size() / static_cast<std::size_t>(channels);
    ASSERT_GT(frames, 0u);
    const std::size_t clipFrames = clip->dataSize / clip->format->nBlockAlign;
    const std::size_t limit = static_cast<std::size_t>(kSeconds * rate);
    // All of it, or as much as was compared.
    EXPECT_EQ(std::min(clipFrames, limit), frames);

    SoundClipPlay(clip, 0, 0);
    const std::size_t tail = clipFrames <= limit ? 512 : 0;
    std::vector<float> out(2 * (frames + tail));
    output->Render(out.data(), static_cast<std::uint32_t>(frames + tail));

    if (channels <= 2) {
        double worst = 0;
        std::size_t worstAt = 0;
        for (std::size_t i = 0; i < frames; ++i) {
            for (int side = 0; side < 2; ++side) {
                const float want = expected[i * channels + (channels == 2 ? side : 0)];
                const double error = std::fabs(out[2 * i + side] - want);
                if (error > worst) worst = error, worstAt = i;
            }
        }
        EXPECT_LE(worst, 1e-4) << "at frame " << worstAt << " of " << frames;
    } else {
        // Folded down to two sides: each is some mix of the file's channels.
        for (int side = 0; side < 2; ++side) {
            std::vector<float> y(frames);
            double energy = 0;
            for (std::size_t i = 0; i < frames; ++i) energy += (y[i] = out[2 * i + side]) * double(y[i]);
            EXPECT_GT(energy, 0) << "side " << side << " is silent";
            EXPECT_LE(FitResidual(expected, channels, y), 1e-4) << "side " << side;
        }
    }
    // A one-shot that has played its data stops.
    for (std::size_t i = 2 * frames; i < out.size(); ++i) ASSERT_EQ(out[i], 0.0f) << "sound after the end";
    SoundClipDestroy(clip);
    device->Release();
}

std::vector<Entry> Cases() {
    return fs::is_directory(Folder()) ? Manifest() : std::vector<Entry>{};
}

INSTANTIATE_TEST_SUITE_P(Files, CorpusFile, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Entry>& info) { return info.param.name; });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(CorpusFile);

}  // namespace
