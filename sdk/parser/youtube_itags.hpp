#pragma once
// YouTube's numeric format codes (itags) and what each says of a stream.

namespace kestrel {
namespace downloader {

// Quality, container and codec codes of an itag (the codes of
// media_types.hpp). An itag the table does not know gives 1 for all four
// and writes "Unk : <itag>" to the standard output.
void itag_properties(int itag, int& quality, int& container, int& video_codec, int& audio_codec);

} // namespace downloader
} // namespace kestrel
