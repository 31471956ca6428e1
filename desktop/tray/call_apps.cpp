/*
 * Maps the bundle ids of call apps and their helper processes to one fixed table, and decides
 * which join links are handed to the opener. An id is trimmed, swapped for its app's id if it is a
 * known alias, cut at a helper suffix and only then looked up, so aliases and suffixes never need
 * table rows of their own. Links take a separate path: a check of form, then each candidate in
 * turn until one opens. The tables are constant, and no state is kept between calls.
 */
#include "desktop/tray/call_apps.h"


#include "base/ascii_case.h"
#include "desktop/tray/text_limits.h"

namespace kivo::tray {

// Row order is what call_apps_json answers. Ids are compared whole, so "com.google.Chrome" and the
// longer web-app ids that begin with it stay separate entries. Names repeat, as with the two Teams
// rows, so a name can't serve as a key. kCallAppCount must change with the rows: too many won't
// compile, and too few leave entries with an empty id and name at the end.
const std::array<CallApp, kCallAppCount> kCallApps{{
    {"us.zoom.xos", "Zoom", CallKind::meeting},
    {"com.tinyspeck.slackmacgap", "Slack", CallKind::huddle},
    {"com.microsoft.teams2", "Microsoft Teams", CallKind::meeting},
    {"com.microsoft.teams", "Microsoft Teams", CallKind::meeting},
    {"com.cisco.webexmeetingsapp", "Webex", CallKind::meeting},
    {"com.webex.meetingmanager", "Webex", CallKind::meeting},
    {"com.apple.FaceTime", "FaceTime", CallKind::call},
    {"net.whatsapp.WhatsApp", "WhatsApp", CallKind::call},
    {"com.apple.mobilephone", "Phone", CallKind::call},
    {"com.amazon.Amazon-Chime", "Amazon Chime", CallKind::meeting},
    {"com.logmein.goto", "GoTo", CallKind::meeting},
    {"com.logmein.GoToMeeting", "GoTo Meeting", CallKind::meeting},
    {"com.bluejeansnet.Blue", "BlueJeans", CallKind::meeting},
    {"co.teamport.around", "Around", CallKind::meeting},
    {"com.hnc.Discord", "Discord", CallKind::meeting},
    {"app.tuple.app", "Tuple", CallKind::meeting},
    {"com.gather.Gather", "Gather", CallKind::meeting},
    {"com.gather.GatherV2", "Gather", CallKind::meeting},
    {"inc.wonder.roam", "Roam", CallKind::meeting},
    {"com.electron.dialpad", "Dialpad", CallKind::call},
    {"com.electron.uberconference", "Dialpad Meetings", CallKind::meeting},
    {"com.ringcentral.glip", "RingCentral", CallKind::meeting},
    {"io.aircall.phone", "Aircall", CallKind::call},
    {"com.larksuite.larkApp", "Lark", CallKind::meeting},
    {"com.google.Chrome.app.kjgfgldnnfoeklkmfkjfagphfepbbdan", "Google Meet", CallKind::meeting},
    {"com.google.Chrome.beta.app.kjgfgldnnfoeklkmfkjfagphfepbbdan", "Google Meet",
     CallKind::meeting},
    {"company.thebrowser.dia.app.kjgfgldnnfoeklkmfkjfagphfepbbdan", "Google Meet",
     CallKind::meeting},
    {"com.microsoft.edgemac.app.kjgfgldnnfoeklkmfkjfagphfepbbdan", "Google Meet",
     CallKind::meeting},
    {"com.brave.Browser.app.kjgfgldnnfoeklkmfkjfagphfepbbdan", "Google Meet", CallKind::meeting},
    {"com.google.Chrome", "Chrome", CallKind::browser},
    {"com.google.Chrome.beta", "Chrome Beta", CallKind::browser},
    {"company.thebrowser.Browser", "Arc", CallKind::browser},
    {"company.thebrowser.dia", "Dia", CallKind::browser},
    {"com.apple.Safari", "Safari", CallKind::browser},
    {"com.microsoft.edgemac", "Microsoft Edge", CallKind::browser},
    {"com.brave.Browser", "Brave", CallKind::browser},
    {"org.mozilla.firefox", "Firefox", CallKind::browser},
    {"com.operasoftware.Opera", "Opera", CallKind::browser},
    {"com.vivaldi.Vivaldi", "Vivaldi", CallKind::browser},
    {"com.google.Chrome.canary", "Chrome Canary", CallKind::browser},
    {"org.chromium.Chromium", "Chromium", CallKind::browser},
    {"com.microsoft.edgemac.Beta", "Microsoft Edge Beta", CallKind::browser},
    {"com.microsoft.edgemac.Dev", "Microsoft Edge Dev", CallKind::browser},
    {"org.mozilla.firefoxdeveloperedition", "Firefox Developer Edition", CallKind::browser},
    {"org.mozilla.nightly", "Firefox Nightly", CallKind::browser},
    {"com.apple.SafariTechnologyPreview", "Safari Technology Preview", CallKind::browser},
    {"com.duckduckgo.macos.browser", "DuckDuckGo", CallKind::browser},
    {"app.zen-browser.zen", "Zen", CallKind::browser},
    {"com.kagi.kagimacOS", "Orion", CallKind::browser},
}};

namespace {

// Ties one helper process id to the app it belongs to. `app_id` has to be the id of a row in
// kCallApps, because the result is still looked up there.
struct Alias {
    std::string_view helper_id;
    std::string_view app_id;
};

// Ids that cutting at ".helper" can't resolve, since none of them contains it.
constexpr Alias kCallAppAliases[] = {
    {"us.zoom.ZoomHybridConf", "us.zoom.xos"},
    {"us.zoom.ZoomPhone", "us.zoom.xos"},
    {"us.zoom.caphost", "us.zoom.xos"},
    {"com.microsoft.teams2.modulehost", "com.microsoft.teams2"},
    {"Cisco-Systems.Spark", "com.cisco.webexmeetingsapp"},
    {"com.apple.avconferenced", "com.apple.FaceTime"},
    {"com.apple.WebKit.GPU", "com.apple.Safari"},
    {"io.aircall.workspace", "io.aircall.phone"},
    {"net.whatsapp.WhatsApp.ServiceExtension", "net.whatsapp.WhatsApp"},
};

}  // namespace

std::string_view call_kind_text(CallKind kind) {
    switch (kind) {
        case CallKind::meeting:
            return "meeting";
        case CallKind::huddle:
            return "huddle";
        case CallKind::call:
            return "call";
        case CallKind::browser:
            return "browser";
    }
    // Reached only by a value outside the enumerators, which a cast could produce. With no default
    // label in the switch, compilers can warn when a new kind isn't handled.
    return "meeting";
}

nlohmann::ordered_json call_apps_json() {
    // Made an array from the start, so an empty table would give [] and not null. The ordered type
    // keeps the keys as inserted: id, name, kind.
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const CallApp& app : kCallApps) {
        nlohmann::ordered_json entry = nlohmann::ordered_json::object();
        entry["id"] = app.id;
        entry["name"] = app.name;
        entry["kind"] = call_kind_text(app.kind);
        out.push_back(std::move(entry));
    }
    return out;
}

std::optional<CallApp> canonical_call_app_id(std::string_view id) {
    // `key` is only a view: into the caller's text at first, into the alias table after a match.
    // Nothing is copied until a row is returned.
    std::string_view key = trim_white_space(id);
    // Aliases are compared with the whole trimmed id, before any suffix is cut.
    for (const Alias& alias : kCallAppAliases) {
        if (base::equal_ignoring_ascii_case(key, alias.helper_id)) {
            key = alias.app_id;
            break;
        }
    }
    constexpr std::string_view kHelper = ".helper";
    if (auto at = base::find_ignoring_ascii_case(key, kHelper); at != std::string_view::npos) {
        std::size_t after = at + kHelper.size();
        // The suffix must end the id or be followed by a dot or space. In
        // "com.microsoft.teams2.helper (Renderer)" it starts at 20 and ends at 27, where a space
        // follows, so the first 20 characters remain. With "helperX" the X at 27 keeps the id
        // whole, and no row matches. The end is tested first so that key[after] is never read past
        // the text.
        if (after == key.size() || key[after] == '.' || key[after] == ' ')
            key = key.substr(0, at);
    }
    // Empty when the id was blank or began with the suffix, as ".helper" does.
    if (key.empty())
        return std::nullopt;
    for (const CallApp& app : kCallApps) {
        if (base::equal_ignoring_ascii_case(key, app.id))
            return app;
    }
    return std::nullopt;
}

bool is_call_link(std::string_view text) {
    if (!text.starts_with("https://") && !text.starts_with("http://"))
        return false;
    // The length is tested before the characters, so the scan below covers at most 2,048 bytes.
    if (text.size() > 2048)
        return false;
    return !has_space_or_control(text);
}

std::vector<std::string> call_link_candidates(std::string_view link) {
    return {std::string(link)};
}

std::expected<void, std::string> open_call_link(platform::UrlOpener& opener, std::string_view url) {
    // A refused link returns here and never reaches the opener.
    if (!is_call_link(url))
        return std::unexpected(std::string("not a call link"));
    // Answered only if there are no candidates. Otherwise each failure replaces it, so the caller
    // gets the error of the last link tried.
    std::string error = "nothing to open";
    for (const std::string& candidate : call_link_candidates(url)) {
        auto opened = opener.open_url(candidate);
        if (opened)
            return {};
        error = opened.error();
    }
    return std::unexpected(error);
}

}  // namespace kivo::tray
