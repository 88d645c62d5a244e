#pragma once
// The one place that holds the host names of the video services. Site
// detection and the extractors read them from here; nothing else in the
// program spells a service's host. The defaults are the services' real
// names; they can be changed at run time (tests point them at loopback
// servers). Reads and changes may come from any thread.

#include <string>

namespace kestrel {
namespace downloader {

class service_hosts {
public:
    enum host_id {
        // Fragment of every YouTube host name ("youtube").
        youtube,
        // YouTube's short-link host ("youtu.be").
        youtube_short_link,
        // The web-TV site of the Italian public broadcaster ("www.rai.tv").
        rai,
        // The host of YouTube's caption service ("video.google.com").
        captions,
        // The host the YouTube extractor builds its own addresses on: the
        // information answers, the watch and embed pages and the batch
        // request ("www.youtube.com").
        youtube_site,
        // The plain service words that name the other services' hosts.
        vimeo,
        dailymotion,
        facebook,
        metacafe,
        // Host (with a port when not 80) of Vimeo's player, which hands out
        // the streams ("player.vimeo.com").
        vimeo_player,
        // Host of the Dailymotion site, whose root is the Referer of the
        // stream probes ("www.dailymotion.com").
        dailymotion_site
    };

    // A copy of the current value.
    static std::string get(host_id id);
    // An empty host throws std::invalid_argument and changes nothing.
    static void set(host_id id, const std::string& host);
    // Puts every value back to its default.
    static void restore_defaults();
    static std::string default_value(host_id id);
};

} // namespace downloader
} // namespace kestrel
