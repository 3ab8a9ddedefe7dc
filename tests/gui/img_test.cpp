// Images: PNG fixtures of every colour type decode to the exact pixels their generator wrote
// down (tests/gui/fixtures/make_png_fixtures.py), damaged and oversized files give null,
// PNG writing round-trips, JPEG encoding and decoding, the "*name" rule, the cache and colour
// texts. Files are made in a scratch folder of the test's own.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

// (jpeglib.h below relies on <cstdio> above for size_t and FILE.)
#include <gtest/gtest.h>
#include <jpeglib.h>

#include "common/util/str.h"
#include "host/web/http.h"
#include "host/gui/gui.h"
#include "host/gui/img.h"
#include "tests/support/scratch.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The trailing slash lets callers append a bare file name.
const std::string kFixtures = std::string(QUENDA_SOURCE_DIR) + "/tests/gui/fixtures/";

// A file that cannot be opened gives empty bytes and no error of its own. The callers notice
// through their size checks: ExpectPixels wants at least 12 bytes, and the cut test wants image
// data past offset 8.
Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An existing file is emptied first, so a test can reuse one path for a series of contents. The
// stream closes on return, so a loader called next reads the finished file.
void WriteFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// Bytes 01 02 03 04 give 0x04030201. The top byte is widened to unsigned before the shift, because
// a value from 0x80 up shifted by 24 does not fit a signed int.
uint32_t Le32(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24;
}
// PNG stores its chunk lengths in this order: 00 00 00 0D is 13.
uint32_t Be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

// Compares an image with a .expect file of the fixture generator; names the first pixel off.
void ExpectPixels(const Img* img, const Bytes& expect, const std::string& what) {
    // An ASSERT in a helper leaves only the helper, so the loop that called it still goes on to
    // the next fixture.
    ASSERT_NE(img, nullptr) << what;
    // The .expect file starts with three little-endian words, width, height and alpha flag,
    // followed by one 32-bit word per pixel.
    ASSERT_GE(expect.size(), 12u);
    EXPECT_EQ(img->width, static_cast<int32_t>(Le32(&expect[0]))) << what;
    EXPECT_EQ(img->height, static_cast<int32_t>(Le32(&expect[4]))) << what;
    EXPECT_EQ(img->alpha, Le32(&expect[8])) << what;
    const size_t count = static_cast<size_t>(img->width) * static_cast<size_t>(img->height);
    // This must come before the loop, which indexes expect by the image's own pixel count. A 3x2
    // picture needs 12 + 6 * 4 = 36 bytes.
    ASSERT_EQ(expect.size(), 12 + count * 4) << what;
    for (size_t i = 0; i < count; ++i) {
        const uint32_t want = Le32(&expect[12 + i * 4]);
        if (img->pixels[i] != want) {
            // The running index is turned back into column and row: index 13 in a picture 8 wide
            // is 5,1. std::hex comes after the coordinates, so those stay decimal.
            ADD_FAILURE() << what << ": pixel " << i % img->width << "," << i / img->width << " is "
                          << std::hex << img->pixels[i] << ", expected " << want;
            // One report per picture is enough; a wrong decode would otherwise log a failure for
            // nearly every pixel.
            return;
        }
    }
}

// Each name stands for a pair in the fixture folder, the .png to decode and the .expect with its
// pixels. A new entry needs both files.
const char* const kFixtureNames[] = {
    "grey1",
    "grey2",
    "grey4",
    "grey8",
    "grey16",
    "greyalpha8",
    "greyalpha16",
    "palette1",
    "palette8",
    "palette4_trns",
    "rgb8",
    "rgb16",
    "rgba8",
    "rgba16",
    "rgba8_adam7",
    "grey1_adam7",
    "palette4_trns_adam7",
    "rgb8_adam7_1x1",
};

TEST(ImgPng, FixturesLoadToExactPixelsFromFileAndMemory) {
    for (const char* name : kFixtureNames) {
        const std::string png = kFixtures + name + ".png";
        const Bytes expect = ReadFile(kFixtures + name + ".expect");
        // The loader hands over a raw pointer that the caller owns, so it goes straight into an
        // ImgPtr, which frees it even when a check fails.
        ImgPtr from_file(Img_LoadPngFile(png.c_str()));
        ExpectPixels(from_file.get(), expect, std::string(name) + " (file)");
        const Bytes bytes = ReadFile(png);
        ImgPtr from_memory(Img_LoadPngMem(bytes.data(), bytes.size()));
        ExpectPixels(from_memory.get(), expect, std::string(name) + " (memory)");
    }
}

TEST(ImgPng, LowDepthGreyIsNotRescaledAndTransparentPaletteEntryKeepsFlagOff) {
    // Spelled out beside the table above: the two rules most easily lost to a library default.
    ImgPtr grey(Img_LoadPngFile((kFixtures + "grey1.png").c_str()));
    ASSERT_TRUE(grey);
    for (int32_t i = 0; i < grey->width * grey->height; ++i) {
        const uint32_t pixel = grey->pixels[i];
        // A one-bit sample of 1 stays 1 in each colour channel (0xFF010101) and is not stretched
        // to white (0xFFFFFFFF).
        EXPECT_TRUE(pixel == 0xFF000000u || pixel == 0xFF010101u) << std::hex << pixel;
    }
    ImgPtr palette(Img_LoadPngFile((kFixtures + "palette4_trns.png").c_str()));
    ASSERT_TRUE(palette);
    // The flag is 0 although some pixels have a zero top byte, as the loop below confirms. A zero
    // flag therefore does not promise that all pixels are opaque.
    EXPECT_EQ(palette->alpha, 0u);
    bool saw_transparent = false;
    for (int32_t i = 0; i < palette->width * palette->height; ++i)
        saw_transparent |= (palette->pixels[i] >> 24) == 0;
    EXPECT_TRUE(saw_transparent);
}

TEST(ImgPng, SidesAboveTheLimitAreRefused) {
    // The limit is inclusive: 8192 loads and 8193, the first name in the loop below, does not.
    ImgPtr widest(Img_LoadPngFile((kFixtures + "grey1_8192x1.png").c_str()));
    ASSERT_TRUE(widest);
    EXPECT_EQ(widest->width, 8192);
    EXPECT_EQ(widest->height, 1);
    // At four bytes a pixel the second picture would take 40,000,000,000 bytes, a size that no
    // longer fits 32 bits.
    for (const char* name : {"grey1_8193x1.png", "rgba8_100000x100000.png"}) {
        EXPECT_EQ(Img_LoadPngFile((kFixtures + name).c_str()), nullptr) << name;
        const Bytes bytes = ReadFile(kFixtures + name);
        EXPECT_EQ(Img_LoadPngMem(bytes.data(), bytes.size()), nullptr) << name;
    }
}

// Offset just past the IDAT chunks: any cut before it leaves pixel data missing.
size_t EndOfImageData(const Bytes& png) {
    // Chunks begin after the eight-byte PNG signature. With no IDAT chunk, end stays 0, which the
    // cut test rejects before it loops.
    size_t pos = 8, end = 0;
    // A chunk has 12 bytes around its data: length, type and CRC, four each. The condition keeps
    // the reads of length and type inside the buffer.
    while (pos + 12 <= png.size()) {
        const uint32_t length = Be32(&png[pos]);
        // A header chunk with 13 data bytes at offset 8 puts the next chunk at 8 + 12 + 13 = 33.
        const size_t next = pos + 12 + length;
        // Image data may be split over several IDAT chunks, so each one found moves the end and
        // the last one counts.
        if (std::memcmp(&png[pos + 4], "IDAT", 4) == 0) end = next;
        pos = next;
    }
    return end;
}

TEST(ImgPng, EveryCutBeforeTheEndOfTheImageDataGivesNull) {
    ScratchDir dir("img_test");
    const std::string cut_path = dir.path() / "cut.png";
    for (const char* name : {"rgba8.png", "grey1_adam7.png", "palette4_trns.png", "rgb16.png"}) {
        const Bytes whole = ReadFile(kFixtures + name);
        const size_t end = EndOfImageData(whole);
        ASSERT_GT(end, 8u) << name;
        // The loop stops short of end itself, since a file cut exactly there still holds all its
        // pixel data and this test makes no claim about it.
        for (size_t length = 0; length < end; ++length) {
            // A copy of exactly the cut length, so ASan sees any read past it.
            const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
            EXPECT_EQ(Img_LoadPngMem(cut.data(), cut.size()), nullptr)
                << name << " cut at " << length;
            WriteFile(cut_path, cut);
            EXPECT_EQ(Img_LoadPngFile(cut_path.c_str()), nullptr) << name << " cut at " << length;
        }
    }
}

TEST(ImgPng, DamagedOrMissingFilesGiveNull) {
    ScratchDir dir("img_test");
    Bytes damaged = ReadFile(kFixtures + "rgba8.png");
    // The chunk closes with a four-byte CRC, so eight bytes back from its end is the fourth-last
    // data byte.
    damaged[EndOfImageData(damaged) - 8] ^= 0x40;  // inside the compressed data; CRC now wrong
    Bytes bad_signature = ReadFile(kFixtures + "rgba8.png");
    // Byte 1 of the signature is the letter P; the rest of the file stays intact, so only the
    // signature can be the cause of the refusal.
    bad_signature[1] = 'Q';
    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"empty", {}},
        {"short", {0x89, 'P', 'N', 'G'}},
        {"bad signature", bad_signature},
        {"damaged data", damaged},
    };
    for (const auto& c : cases) {
        const std::string path = dir.path() / "file.png";
        WriteFile(path, c.bytes);
        EXPECT_EQ(Img_LoadPngFile(path.c_str()), nullptr) << c.name;
        EXPECT_EQ(Img_LoadPngMem(c.bytes.data(), c.bytes.size()), nullptr) << c.name;
    }
    EXPECT_EQ(Img_LoadPngFile((dir.path() / "missing.png").c_str()), nullptr);
    // On Linux a folder can be opened for reading and only the read itself fails, so this takes a
    // different route from the missing file above.
    EXPECT_EQ(Img_LoadPngFile(dir.path().c_str()), nullptr);  // a folder
    EXPECT_EQ(Img_LoadPngFile(""), nullptr);
    EXPECT_EQ(Img_LoadPngFile(nullptr), nullptr);
    EXPECT_EQ(Img_LoadPngMem(nullptr, 0), nullptr);
}

// A picture with every byte value in every channel, alpha included.
ImgPtr Pattern(int32_t w, int32_t h, uint32_t alpha) {
    // The generator starts from a fixed state, so each run and each call with the same size gives
    // the same pixels.
    ImgPtr img(Img_New(w, h, alpha));
    uint32_t state = 12345;
    for (int32_t i = 0; i < w * h; ++i) {
        state = state * 1664525u + 1013904223u;
        // The low bits of such a multiply-and-add generator repeat after short cycles, so higher
        // bits are folded into them. The low byte matters on its own in the grey noise test.
        img->pixels[i] = state ^ (state >> 13);
    }
    return img;
}

// Receives PNG output from Img_WritePng, with context pointing to a Bytes. It appends, so output
// that comes in several pieces is joined in order, and the target has to be empty at the start.
void AppendBytes(void* context, const uint8_t* bytes, size_t length) {
    static_cast<Bytes*>(context)->insert(static_cast<Bytes*>(context)->end(), bytes,
                                         bytes + length);
}

TEST(ImgPngWrite, RoundTripsThroughFileAndCallbackForBothAlphaFlags) {
    ScratchDir dir("img_test");
    for (uint32_t alpha : {1u, 0u}) {
        ImgPtr original = Pattern(37, 23, alpha);
        const std::string path = dir.path() / "out.png";
        // A path with no callback writes a file; the call below passes a null path and collects
        // the same output through the callback.
        ASSERT_TRUE(Img_WritePng(path.c_str(), original.get(), nullptr, nullptr));
        Bytes streamed;
        ASSERT_TRUE(Img_WritePng(nullptr, original.get(), &streamed, AppendBytes));
        const Bytes written = ReadFile(path);
        EXPECT_EQ(streamed, written) << "alpha " << alpha;
        // Offset 24 follows the signature (8), the chunk length and type (8), and width and height
        // (4 each). In the colour type at offset 25, 6 means RGB with alpha and 2 plain RGB.
        ASSERT_GT(written.size(), 26u);
        EXPECT_EQ(written[24], 8) << "bit depth";
        EXPECT_EQ(written[25], alpha ? 6 : 2) << "colour type";

        ImgPtr back(Img_LoadPngMem(streamed.data(), streamed.size()));
        ASSERT_TRUE(back);
        EXPECT_EQ(back->width, 37);
        EXPECT_EQ(back->height, 23);
        EXPECT_EQ(back->alpha, alpha);
        for (int32_t i = 0; i < 37 * 23; ++i) {
            // Without the flag the fourth byte is not written and reads back opaque.
            const uint32_t want = alpha ? original->pixels[i] : (original->pixels[i] | 0xFF000000u);
            ASSERT_EQ(back->pixels[i], want) << "alpha " << alpha << " pixel " << i;
        }
    }
}

TEST(ImgPngWrite, NothingIsWrittenForNoImageOrAnUncreatableFile) {
    ScratchDir dir("img_test");
    const std::string path = dir.path() / "none.png";
    EXPECT_FALSE(Img_WritePng(path.c_str(), nullptr, nullptr, nullptr));
    // Zeroed apart from its sides, so the size is acceptable but the pixel pointer is null.
    Img header_only = {};
    header_only.width = 4;
    header_only.height = 4;
    EXPECT_FALSE(Img_WritePng(path.c_str(), &header_only, nullptr, nullptr));
    ImgPtr img(Img_New(3, 3, 0));
    // Img_New refuses a zero side, so the picture is made valid first and its width changed
    // afterwards.
    img->width = 0;
    EXPECT_FALSE(Img_WritePng(path.c_str(), img.get(), nullptr, nullptr));
    struct stat info;
    // One check covers the three refused calls above: none of them may leave even an empty file
    // behind.
    EXPECT_NE(stat(path.c_str(), &info), 0);
    // The width is put back so that only the path can make the last call fail.
    img->width = 3;
    EXPECT_FALSE(
        Img_WritePng((dir.path() / "no/such/folder.png").c_str(), img.get(), nullptr, nullptr));
}

// libjpeg straight, for pictures our encoder does not make: greyscale, or oversized.
void WriteJpeg(const std::string& path, uint32_t width, uint32_t height, bool grey) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    jpeg_compress_struct encoder;
    jpeg_error_mgr errors;
    // The error handler has to be in place before jpeg_create_compress, which already reports its
    // own problems through it.
    encoder.err = jpeg_std_error(&errors);
    jpeg_create_compress(&encoder);
    jpeg_stdio_dest(&encoder, file);
    encoder.image_width = width;
    encoder.image_height = height;
    encoder.input_components = grey ? 1 : 3;
    encoder.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
    // The defaults depend on the input colour space, so that field must be set before this call.
    jpeg_set_defaults(&encoder);
    jpeg_start_compress(&encoder, TRUE);
    std::vector<uint8_t> row(static_cast<size_t>(width) * (grey ? 1 : 3));
    for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<uint8_t>(i * 7);
    // jpeg_write_scanlines advances next_scanline, which ends the loop. The same row is written
    // each time, so memory stays at one row even for an oversized picture.
    while (encoder.next_scanline < height) {
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&encoder, rows, 1);
    }
    // Finishing writes the last data and the end marker to the file, so it must come before the
    // encoder is destroyed and the file closed.
    jpeg_finish_compress(&encoder);
    jpeg_destroy_compress(&encoder);
    std::fclose(file);
}

// Smooth colour regions (a JPEG's easy case) with red, green and blue apart so a swapped
// channel order shows.
ImgPtr Gradient(int32_t w, int32_t h) {
    ImgPtr img(Img_New(w, h, 0));
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            // Red runs from 0 at the left edge to 255 at the right: for w = 320, x = 160 gives
            // 40800 / 319 = 127. Blue does the same downwards. Both sides must be at least 2, or
            // the division is by zero.
            const uint32_t red = static_cast<uint32_t>(255 * x / (w - 1));
            const uint32_t blue = static_cast<uint32_t>(255 * y / (h - 1));
            const uint32_t green = 64;
            // A junk alpha byte: the encoder must ignore it.
            img->pixels[y * w + x] = 0x12000000u | red << 16 | green << 8 | blue;
        }
    return img;
}

// Copies the encoder's buffer into a vector so that whole files can be compared with ==. A failed
// encode is recorded as a test failure and gives empty bytes.
Bytes Encode(const Img* img, int quality) {
    std::unique_ptr<uint8_t[]> out;
    size_t length = 0;
    EXPECT_TRUE(Img_EncodeJpeg(img, quality, &out, &length));
    return out ? Bytes(out.get(), out.get() + length) : Bytes();
}

TEST(ImgJpeg, EncodedPictureDecodesCloseToTheOriginal) {
    ScratchDir dir("img_test");
    ImgPtr original = Gradient(320, 240);
    for (int quality : {90, 100}) {
        const Bytes jpeg = Encode(original.get(), quality);
        ASSERT_GT(jpeg.size(), 100u);
        // A JPEG file starts with the marker FF D8 and ends with FF D9; the last two bytes show
        // that the output was finished.
        EXPECT_EQ(jpeg[0], 0xFF);
        EXPECT_EQ(jpeg[1], 0xD8);
        EXPECT_EQ(jpeg[jpeg.size() - 2], 0xFF);
        EXPECT_EQ(jpeg[jpeg.size() - 1], 0xD9);
        const std::string path = dir.path() / "pic.jpg";
        WriteFile(path, jpeg);
        ImgPtr back(Img_LoadJpegFile(path.c_str()));
        ASSERT_TRUE(back);
        EXPECT_EQ(back->width, 320);
        EXPECT_EQ(back->height, 240);
        EXPECT_EQ(back->alpha, 0u);
        uint64_t total_error = 0;
        int worst = 0;
        for (int32_t i = 0; i < 320 * 240; ++i) {
            // The original carries 0x12 in this byte, so 0xFF shows that the decoder fills it in
            // and that the junk value was not carried through.
            ASSERT_EQ(back->pixels[i] >> 24, 0xFFu) << i;
            for (int shift : {0, 8, 16}) {
                const int a = static_cast<int>(original->pixels[i] >> shift & 0xFF);
                const int b = static_cast<int>(back->pixels[i] >> shift & 0xFF);
                total_error += static_cast<uint64_t>(std::abs(a - b));
                worst = std::max(worst, std::abs(a - b));
            }
        }
        // The average catches a general shift, such as swapped channels, and the worst value below
        // catches a single bad spot. With 230,400 samples the sum must stay under 460,800.
        EXPECT_LT(static_cast<double>(total_error) / (320 * 240 * 3), 2.0) << "quality " << quality;
        EXPECT_LT(worst, 24) << "quality " << quality;
    }
}

TEST(ImgJpeg, OutputLargerThanOneBufferStepIsKeptWhole) {
    // Noise does not compress: several 64 KB steps of output. Grey noise, so that the
    // library's halved chroma resolution loses nothing and the decode stays close.
    ScratchDir dir("img_test");
    ImgPtr noise = Pattern(400, 300, 0);
    for (int32_t i = 0; i < 400 * 300; ++i)
        noise->pixels[i] = (noise->pixels[i] & 0xFF) * 0x010101u;
    // The multiplication above copied the low byte into all three colour channels: 0x5A becomes
    // 0x5A5A5A.
    const Bytes jpeg = Encode(noise.get(), 100);
    // Without more than 131,072 bytes the output might fit in the first steps, and the test would
    // show nothing about growing the buffer.
    ASSERT_GT(jpeg.size(), 2u * 64 * 1024);
    EXPECT_EQ(jpeg[jpeg.size() - 2], 0xFF);
    EXPECT_EQ(jpeg[jpeg.size() - 1], 0xD9);
    const std::string path = dir.path() / "noise.jpg";
    WriteFile(path, jpeg);
    ImgPtr back(Img_LoadJpegFile(path.c_str()));
    ASSERT_TRUE(back);
    uint64_t total_error = 0;
    for (int32_t i = 0; i < 400 * 300; ++i)
        for (int shift : {0, 8, 16})
            total_error +=
                static_cast<uint64_t>(std::abs(static_cast<int>(noise->pixels[i] >> shift & 0xFF) -
                                               static_cast<int>(back->pixels[i] >> shift & 0xFF)));
    EXPECT_LT(static_cast<double>(total_error) / (400 * 300 * 3), 3.0);
}

TEST(ImgJpeg, QualityIsClampedToOneToHundred) {
    ImgPtr img = Gradient(64, 48);
    // These comparisons rely on the encoder giving identical bytes for the same picture and
    // quality.
    EXPECT_EQ(Encode(img.get(), 0), Encode(img.get(), 1));
    EXPECT_EQ(Encode(img.get(), -5), Encode(img.get(), 1));
    EXPECT_EQ(Encode(img.get(), 250), Encode(img.get(), 100));
    // If the quality were ignored, the three equalities above would hold as well; this line rules
    // that out.
    EXPECT_NE(Encode(img.get(), 1), Encode(img.get(), 100));
    std::unique_ptr<uint8_t[]> out;
    size_t length = 0;
    EXPECT_FALSE(Img_EncodeJpeg(nullptr, 50, &out, &length));
}

TEST(ImgJpeg, GreyscaleOversizedTruncatedAndCorruptPicturesGiveNull) {
    ScratchDir dir("img_test");
    const std::string grey = dir.path() / "grey.jpg";
    WriteJpeg(grey, 16, 16, true);
    EXPECT_EQ(Img_LoadJpegFile(grey.c_str()), nullptr);
    const std::string colour = dir.path() / "colour.jpg";
    // The control case: a colour file from the same writer loads, so the null above is due to
    // greyscale and not to how the file was made.
    WriteJpeg(colour, 16, 16, false);
    EXPECT_NE(ImgPtr(Img_LoadJpegFile(colour.c_str())), nullptr);  // the same path, in colour
    const std::string wide = dir.path() / "wide.jpg";
    WriteJpeg(wide, kImgMaxSide + 1, 1, false);
    EXPECT_EQ(Img_LoadJpegFile(wide.c_str()), nullptr);

    ImgPtr picture = Gradient(64, 48);
    const Bytes whole = Encode(picture.get(), 75);
    const std::string cut_path = dir.path() / "cut.jpg";
    // The lengths run from nothing to a file lacking one byte. The last two remove the end marker
    // or half of it. libjpeg's own file reader only warns about a short file and supplies an end
    // marker itself, so null here means that the loader does not accept such a picture.
    for (size_t length : {size_t{0}, size_t{2}, size_t{20}, whole.size() / 4, whole.size() / 2,
                          whole.size() - 100, whole.size() - 2, whole.size() - 1}) {
        WriteFile(cut_path,
                  Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length)));
        EXPECT_EQ(Img_LoadJpegFile(cut_path.c_str()), nullptr) << "cut at " << length;
    }
    Bytes garbage = whole;
    // The first two bytes stay, so the start marker is still right and the damage begins in the
    // headers: byte 2 becomes 62 where a marker's 0xFF belongs.
    for (size_t i = 2; i < 200 && i < garbage.size(); ++i)
        garbage[i] = static_cast<uint8_t>(i * 31);
    WriteFile(cut_path, garbage);
    EXPECT_EQ(Img_LoadJpegFile(cut_path.c_str()), nullptr);
    EXPECT_EQ(Img_LoadJpegFile((dir.path() / "missing.jpg").c_str()), nullptr);
    EXPECT_EQ(Img_LoadJpegFile(""), nullptr);
    EXPECT_EQ(Img_LoadJpegFile(nullptr), nullptr);
}

// Everything the connection sent, read after Img_SendJpeg returned (the socket buffer holds it).
struct SentResponse {
    // The header lines without the blank line that ends them. Head and body both stay empty when
    // nothing was sent.
    std::string head;
    Bytes body;
    // The connection's own count, which covers the body and not the head.
    uint64_t bytes_written = 0;
};

SentResponse SendScreenshot(int quality) {
    SentResponse sent;
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // Sending and reading happen one after the other on this thread, so a reply larger than the
    // buffers would block the send forever. Linux may grant less than is asked for here.
    const int big = 4 << 20;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    {
        // The inner scope matters: once conn is gone its end of the pair is closed, and the read
        // loop below sees the end of the stream. The byte count is copied out before that.
        HttpConn conn;  // closes sv[0]
        conn.sock = sv[0];
        conn.open = true;
        Img_SendJpeg(quality, &conn);
        sent.bytes_written = conn.bytes_written;
    }
    Bytes all;
    uint8_t buffer[65536];
    ssize_t n;
    while ((n = read(sv[1], buffer, sizeof buffer)) > 0) all.insert(all.end(), buffer, buffer + n);
    close(sv[1]);
    const std::string text(all.begin(), all.end());
    // The search takes the first blank line, so the same four bytes inside the JPEG data cannot
    // move the split.
    const size_t end = text.find("\r\n\r\n");
    if (end != std::string::npos) {
        sent.head = text.substr(0, end);
        sent.body.assign(all.begin() + static_cast<std::ptrdiff_t>(end + 4), all.end());
    }
    return sent;
}

TEST(ImgJpeg, ScreenImageIsSentAsOneJpegBodyAtTheClampedQuality) {
    // This has to run before Gui_InitWithImage, while there is no screen image to send.
    const SentResponse none = SendScreenshot(80);
    EXPECT_EQ(none.bytes_written, 0u);  // no surface yet: nothing at all
    EXPECT_TRUE(none.body.empty());

    ImgPtr screen = Gradient(96, 64);
    ASSERT_TRUE(Gui_InitWithImage(screen.get()));
    const SentResponse top = SendScreenshot(250);
    const SentResponse bottom = SendScreenshot(0);
    // Shut down before the checks, so that later tests in this process start without a surface
    // again. The picture itself is still owned by screen and is encoded afresh below.
    Gui_Shutdown();
    EXPECT_EQ(top.body, Encode(screen.get(), 100));
    EXPECT_EQ(bottom.body, Encode(screen.get(), 1));
    EXPECT_EQ(top.bytes_written, top.body.size());
}

TEST(ImgNew, SizesAndInitialPixels) {
    // The refused sizes include products that mislead 32-bit arithmetic: 65536 * 65536 is 2^32,
    // which wraps to 0, so each side has to be checked and not just the area.
    const struct {
        int32_t w, h;
        bool made;
    } cases[] = {
        {1, 1, true},
        {3, 2, true},
        {kImgMaxSide, 1, true},
        {1, kImgMaxSide, true},
        {0, 10, false},
        {10, 0, false},
        {-1, 5, false},
        {5, -1, false},
        {kImgMaxSide + 1, 1, false},
        {1, kImgMaxSide + 1, false},
        {65536, 65536, false},
        {std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::max(), false},
        {std::numeric_limits<int32_t>::min(), 2, false},
    };
    for (const auto& c : cases) {
        for (uint32_t alpha : {0u, 1u}) {
            ImgPtr img(Img_New(c.w, c.h, alpha));
            ASSERT_EQ(img != nullptr, c.made) << c.w << "x" << c.h;
            if (!img) continue;
            EXPECT_STREQ(img->name, "<--empty-->");
            EXPECT_EQ(img->hash, 0u);
            EXPECT_EQ(img->next, nullptr);
            EXPECT_EQ(img->alpha, alpha);
            // Header and pixels share one allocation, with the pixels directly after the struct,
            // so a picture is released as a single block.
            EXPECT_EQ(img->pixels, reinterpret_cast<uint32_t*>(img.get() + 1));
            // A new picture is fully transparent when it has an alpha flag and opaque white when
            // it has none.
            const uint32_t fill = alpha ? 0x00000000u : 0xFFFFFFFFu;
            for (int32_t i = 0; i < c.w * c.h; ++i) ASSERT_EQ(img->pixels[i], fill);
        }
    }
}

// A one-pixel PNG of the given colour, through the writer tested above.
Bytes OnePixelPng(uint32_t colour) {
    ImgPtr img(Img_New(1, 1, 1));
    img->pixels[0] = colour;
    Bytes out;
    EXPECT_TRUE(Img_WritePng(nullptr, img.get(), &out, AppendBytes));
    return out;
}

TEST(ImgLoad, StarNamePrefersTheUserFolderThenTheWorkingFolder) {
    ScratchWorkDir dir("img_test");  // the data folder is "." until it is resolved
    ASSERT_EQ(mkdir("img", 0700), 0);
    ASSERT_EQ(mkdir("user", 0700), 0);
    ASSERT_EQ(mkdir("user/img", 0700), 0);
    // The two files differ in colour, blue here and red in the user folder, so the loaded pixel
    // tells which one was chosen.
    WriteFile("img/logo.png", OnePixelPng(0xFF0000FFu));
    WriteFile("user/img/logo.png", OnePixelPng(0xFFFF0000u));

    ImgPtr user(Img_Load("*img/logo.png"));
    ASSERT_TRUE(user);
    EXPECT_EQ(user->pixels[0], 0xFFFF0000u);
    // The picture keeps the name it was asked for, star included, and not the path where it was
    // found.
    EXPECT_STREQ(user->name, "*img/logo.png");
    // With the user's copy gone, the same name must fall back to the file in the working folder.
    ASSERT_EQ(unlink("user/img/logo.png"), 0);
    ImgPtr shipped(Img_Load("*img/logo.png"));
    ASSERT_TRUE(shipped);
    EXPECT_EQ(shipped->pixels[0], 0xFF0000FFu);
    ASSERT_EQ(unlink("img/logo.png"), 0);
    EXPECT_EQ(Img_Load("*img/logo.png"), nullptr);
    EXPECT_EQ(Img_Load("*"), nullptr);
    EXPECT_EQ(Img_Load(""), nullptr);
    EXPECT_EQ(Img_Load(nullptr), nullptr);
}

TEST(ImgLoad, OnlyAnExactJpgExtensionMeansJpeg) {
    ScratchWorkDir dir("img_test");
    ImgPtr picture = Gradient(16, 8);
    const Bytes jpeg = Encode(picture.get(), 80);
    const Bytes png = OnePixelPng(0xFF00FF00u);
    // Contents and extensions are crossed on purpose: the checks show that the decoder is picked
    // from the name alone, and the file's first bytes do not change the choice.
    WriteFile("pic.jpg", jpeg);
    WriteFile("pic.JPG", jpeg);
    WriteFile("png.JPG", png);
    WriteFile("png.jpg", png);
    WriteFile("png", png);
    WriteFile("dir.jpg.png", png);
    EXPECT_NE(ImgPtr(Img_Load("pic.jpg")), nullptr);
    EXPECT_EQ(Img_Load("pic.JPG"), nullptr);  // read as PNG, fails as such
    EXPECT_NE(ImgPtr(Img_Load("png.JPG")), nullptr);
    EXPECT_EQ(Img_Load("png.jpg"), nullptr);
    EXPECT_NE(ImgPtr(Img_Load("png")), nullptr);
    EXPECT_NE(ImgPtr(Img_Load("dir.jpg.png")), nullptr);
}

TEST(ImgCache, SharesLoadedImagesAndRetriesFailedLoads) {
    ScratchWorkDir dir("img_test");
    // Names unique to this test: the cache lives as long as the process.
    EXPECT_EQ(Img_Get("cache_a.png"), nullptr);
    WriteFile("cache_a.png", OnePixelPng(0xFF112233u));
    // Held as a plain pointer because the cache keeps the picture and returns it again; an ImgPtr
    // would free it while it is still in the list.
    Img* a = Img_Get("cache_a.png");  // the failure above was not remembered
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->pixels[0], 0xFF112233u);
    EXPECT_STREQ(a->name, "cache_a.png");
    EXPECT_EQ(a->hash, static_cast<uint32_t>(Str_Hash("cache_a.png")));
    // With the file deleted, getting the same pointer again can only come from the cache.
    ASSERT_EQ(unlink("cache_a.png"), 0);
    EXPECT_EQ(Img_Get("cache_a.png"), a);  // from the cache, not the (now missing) file

    WriteFile("cache_b.png", OnePixelPng(0xFF445566u));
    Img* b = Img_Get("cache_b.png");
    ASSERT_NE(b, nullptr);
    EXPECT_NE(b, a);
    EXPECT_EQ(b->next, a);  // newest first
    EXPECT_EQ(Img_Get("cache_a.png"), a);
    EXPECT_EQ(Img_Get(""), nullptr);
    EXPECT_EQ(Img_Get(nullptr), nullptr);
}

TEST(ImgCache, LongNamesAreCutButStillFoundAgain) {
    ScratchWorkDir dir("img_test");
    // The name has 6 + 70 + 4 = 80 characters, of which the picture stores the first 63.
    const std::string long_name = "cache_" + std::string(70, 'x') + ".png";
    const std::string other_tail = "cache_" + std::string(70, 'x') + "y.png";  // same first 63
    WriteFile(long_name, OnePixelPng(0xFF010203u));
    WriteFile(other_tail, OnePixelPng(0xFF040506u));
    Img* first = Img_Get(long_name.c_str());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(std::string(first->name), long_name.substr(0, 63));
    // The stored name is shorter than the one asked for, so comparing the two in full would miss
    // and load a second copy.
    EXPECT_EQ(Img_Get(long_name.c_str()), first);
    Img* other = Img_Get(other_tail.c_str());
    ASSERT_NE(other, nullptr);
    // Both pictures store the same 63 characters, so the lookup has to use more than the stored
    // name to keep them apart.
    EXPECT_NE(other, first);
    EXPECT_EQ(other->pixels[0], 0xFF040506u);
    EXPECT_EQ(Img_Get(other_tail.c_str()), other);
}

TEST(ImgParseColor, Texts) {
    // The "#" rows fit a reader that takes three groups of up to two hex digits and needs all
    // three. "#12345" splits into 12, 34 and 5, giving 0x123405, while "#fff" yields only ff and f
    // and falls back to black. Names match whole and in any case, so "red " fails. Failure gives
    // opaque black, which a caller cannot tell from a real "black".
    const struct {
        const char* text;
        uint32_t colour;
    } cases[] = {
        {nullptr, 0xFF000000u},   {"", 0xFF000000u},        {"#FF8000", 0xFFFF8000u},
        {"#ff8000", 0xFFFF8000u}, {"#0a0B0c", 0xFF0A0B0Cu}, {"#123456789", 0xFF123456u},
        {"#fff", 0xFF000000u},    {"#12345", 0xFF123405u},  {"#xyz", 0xFF000000u},
        {"#", 0xFF000000u},       {"Red", 0xFFFF0000u},     {"red", 0xFFFF0000u},
        {"RED", 0xFFFF0000u},     {"orange", 0xFF000000u},  {"aqua", 0xFF00FFFFu},
        {"black", 0xFF000000u},   {"blue", 0xFF0000FFu},    {"fuchsia", 0xFFFF00FFu},
        {"gray", 0xFF808080u},    {"green", 0xFF008000u},   {"lime", 0xFF00FF00u},
        {"maroon", 0xFF800000u},  {"navy", 0xFF000080u},    {"olive", 0xFF808000u},
        {"purple", 0xFF800080u},  {"silver", 0xFFC0C0C0u},  {"teal", 0xFF008080u},
        {"white", 0xFFFFFFFFu},   {"yellow", 0xFFFFFF00u},  {"grey", 0xFF000000u},
        {"red ", 0xFF000000u},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Img_ParseColor(c.text), c.colour) << (c.text ? c.text : "(null)");
    }
}

}  // namespace
