#pragma once
// Declaration of the YouTube caption reader, for the records that only
// hold a pointer to one.

namespace kestrel {
namespace downloader {

class subtitles_youtube;

} // namespace downloader
} // namespace kestrel
