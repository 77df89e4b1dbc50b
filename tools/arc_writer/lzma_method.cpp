/*
 * Wraps liblzma's raw LZMA1 encoder and decoder with one fixed set of options, so the stream
 * carries no header and both directions must take their settings from Options; LzmaCompressor
 * adapts the encoder to the writer's Compressor.
 */
#include "lzma_method.h"

#include <lzma.h>

namespace arc_writer {

namespace {

// lzma_lzma_preset returns nonzero when it refuses the preset; the fields set after it follow the
// parts of LzmaMethod's name: 1 MiB, normal, bt4, 32.
bool Options(lzma_options_lzma& options) {
    if (lzma_lzma_preset(&options, 6) != 0) return false;
    options.dict_size = 1u << 20;
    options.lc = 3;
    options.lp = 0;
    options.pb = 2;
    options.mode = LZMA_MODE_NORMAL;
    options.mf = LZMA_MF_BT4;
    options.nice_len = 32;
    return true;
}

}  // namespace

std::optional<std::string> CompressLzma(std::string_view bytes) {
    lzma_options_lzma options;
    if (!Options(options)) return std::nullopt;
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_raw_encoder(&stream, filters) != LZMA_OK) return std::nullopt;
    // Starts at half the input plus 4096 bytes and doubles whenever full: 10000 input bytes begin
    // with 9096 bytes of room.
    std::string output(bytes.size() / 2 + 4096, '\0');
    stream.next_in = reinterpret_cast<const std::uint8_t*>(bytes.data());
    stream.avail_in = bytes.size();
    lzma_ret result = LZMA_OK;
    while (result == LZMA_OK) {
        if (stream.total_out == output.size()) output.resize(output.size() * 2);
        stream.next_out = reinterpret_cast<std::uint8_t*>(output.data() + stream.total_out);
        stream.avail_out = output.size() - stream.total_out;
        result = lzma_code(&stream, LZMA_FINISH);
    }
    // Trimmed to what was produced; lzma_end runs on success and failure alike, and only
    // LZMA_STREAM_END counts as finished.
    output.resize(stream.total_out);
    lzma_end(&stream);
    if (result != LZMA_STREAM_END) return std::nullopt;
    return output;
}

std::optional<std::string> DecompressLzma(std::string_view stream, std::size_t outputSize) {
    lzma_options_lzma options;
    if (!Options(options)) return std::nullopt;
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream decoder = LZMA_STREAM_INIT;
    if (lzma_raw_decoder(&decoder, filters) != LZMA_OK) return std::nullopt;
    // One byte of room more than expected: a stream that holds more is wrong.
    std::string output(outputSize + 1, '\0');
    decoder.next_in = reinterpret_cast<const std::uint8_t*>(stream.data());
    decoder.avail_in = stream.size();
    decoder.next_out = reinterpret_cast<std::uint8_t*>(output.data());
    decoder.avail_out = output.size();
    lzma_ret result = LZMA_OK;
    // A raw stream without an end marker can stop at LZMA_OK once its input is used up, so LZMA_OK
    // is accepted below when exactly outputSize bytes came out.
    while (result == LZMA_OK && decoder.avail_in != 0 && decoder.avail_out != 0)
        result = lzma_code(&decoder, LZMA_RUN);
    const bool whole = (result == LZMA_OK || result == LZMA_STREAM_END) && decoder.total_out == outputSize;
    lzma_end(&decoder);
    if (!whole) return std::nullopt;
    output.resize(outputSize);
    return output;
}

Compressor LzmaCompressor() {
    return [](const std::string& method, std::string_view bytes) -> std::optional<std::string> {
        if (method != LzmaMethod) return std::nullopt;
        return CompressLzma(bytes);
    };
}

}  // namespace arc_writer
