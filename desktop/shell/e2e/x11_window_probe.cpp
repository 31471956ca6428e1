// Test helper for the end-to-end tests: looks at a top-level window as the X server sees it, asks
// it to close the way a window manager does (WM_DELETE_WINDOW), and takes the input focus away from
// the program's windows, none of which Xvfb alone can do.
//
//   x11_window_probe find TITLE   -> (the largest window of that title)
//   {"id":..,"width":..,"height":..,"min_width":..,"min_height":..,"viewable":..,"x":..,"y":..}
//     (x and y: the window's top-left corner on the screen)
//   x11_window_probe close ID     -> sends WM_DELETE_WINDOW to the window
//   x11_window_probe focused      -> {"id":..,"title":".."} of the top-level window holding the
//                                    input focus ("title" empty when it has none)
//   x11_window_probe focus-other TITLE [SECONDS]
//     -> creates, maps and focuses a small window of its own titled TITLE, prints {"id":..} once
//        it holds the input focus, and keeps it until killed or until SECONDS have passed
//
// Exit code 1 when the window is not found or the display cannot be opened.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace {

// The largest window titled `title` (a program may hold several, such as its tray icon's small
// fallback window beside its main window).
void find_named(Display* display, Window root, const char* title, Window& best, long& best_area) {
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, root, &root, &parent, &children, &count))
        return;
    for (unsigned i = 0; i < count; ++i) {
        char* name = nullptr;
        if (XFetchName(display, children[i], &name) && name != nullptr) {
            if (std::strcmp(name, title) == 0) {
                XWindowAttributes attributes{};
                XGetWindowAttributes(display, children[i], &attributes);
                long area = static_cast<long>(attributes.width) * attributes.height;
                if (best == 0 || area > best_area) {
                    best = children[i];
                    best_area = area;
                }
            }
            XFree(name);
        }
        find_named(display, children[i], title, best, best_area);
    }
    if (children != nullptr)
        XFree(children);
}

Window find_named(Display* display, Window root, const char* title) {
    Window best = 0;
    long best_area = 0;
    find_named(display, root, title, best, best_area);
    return best;
}

// The named window at or above `window` (the focus may sit on a child of a top-level window).
Window named_ancestor(Display* display, Window window, std::string& title) {
    Window root = DefaultRootWindow(display);
    while (window != 0 && window != root) {
        char* name = nullptr;
        if (XFetchName(display, window, &name) && name != nullptr) {
            title = name;
            XFree(name);
            return window;
        }
        Window parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(display, window, &root, &parent, &children, &count))
            return 0;
        if (children != nullptr)
            XFree(children);
        window = parent;
    }
    return 0;
}

// Maps a 120 x 80 window titled `title` and gives it the input focus. Without a window manager
// nobody else moves the focus, so the program's windows lose it until they take it back.
int focus_other(Display* display, const char* title, long seconds) {
    Window root = DefaultRootWindow(display);
    Window window = XCreateSimpleWindow(display, root, 0, 0, 120, 80, 0, 0, 0);
    XStoreName(display, window, title);
    XSelectInput(display, window, StructureNotifyMask | FocusChangeMask);
    XMapRaised(display, window);
    // Focus may only be given to a viewable window.
    for (XEvent event{}; event.type != MapNotify;)
        XNextEvent(display, &event);
    XSetInputFocus(display, window, RevertToPointerRoot, CurrentTime);
    XSync(display, False);
    Window focused = 0;
    int revert = 0;
    XGetInputFocus(display, &focused, &revert);
    if (focused != window) {
        std::fprintf(stderr, "the focus stayed elsewhere\n");
        return 1;
    }
    std::printf("{\"id\":%lu}\n", static_cast<unsigned long>(window));
    std::fflush(stdout);
    // The window lives as long as this connection: until the process is killed or time is up.
    if (seconds <= 0) {
        for (;;)
            pause();
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    XDestroyWindow(display, window);
    XSync(display, False);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 4) {
        std::fprintf(stderr,
                     "usage: %s find TITLE | close ID | focused | focus-other TITLE [SECONDS]\n",
                     argv[0]);
        return 2;
    }
    // Closed on every way out.
    std::unique_ptr<Display, decltype(&XCloseDisplay)> connection(XOpenDisplay(nullptr),
                                                                  &XCloseDisplay);
    Display* display = connection.get();
    if (display == nullptr) {
        std::fprintf(stderr, "no display\n");
        return 1;
    }
    std::string command = argv[1];
    if (command == "focused") {
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(display, &focus, &revert);
        std::string title;
        // None and PointerRoot (0 and 1) are no window.
        Window window = focus > PointerRoot ? named_ancestor(display, focus, title) : 0;
        if (window == 0)
            window = focus > PointerRoot ? focus : 0;
        std::string escaped;
        for (char c : title) {
            if (c == '"' || c == '\\')
                escaped += '\\';
            escaped += c;
        }
        std::printf("{\"id\":%lu,\"title\":\"%s\"}\n", static_cast<unsigned long>(window),
                    escaped.c_str());
    } else if (argc < 3) {
        return 2;
    } else if (command == "find") {
        Window window = find_named(display, DefaultRootWindow(display), argv[2]);
        if (window == 0)
            return 1;
        XWindowAttributes attributes{};
        XGetWindowAttributes(display, window, &attributes);
        XSizeHints hints{};
        long supplied = 0;
        XGetWMNormalHints(display, window, &hints, &supplied);
        bool has_min = (hints.flags & PMinSize) != 0;
        int x = 0;
        int y = 0;
        Window child = 0;
        XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
        std::printf(
            "{\"id\":%lu,\"width\":%d,\"height\":%d,\"min_width\":%d,\"min_height\":%d,"
            "\"viewable\":%s,\"x\":%d,\"y\":%d}\n",
            static_cast<unsigned long>(window), attributes.width, attributes.height,
            has_min ? hints.min_width : 0, has_min ? hints.min_height : 0,
            attributes.map_state == IsViewable ? "true" : "false", x, y);
    } else if (command == "close") {
        Window window = std::strtoul(argv[2], nullptr, 10);
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] =
            static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display, window, False, NoEventMask, &event);
        XFlush(display);
    } else if (command == "focus-other") {
        long seconds = argc == 4 ? std::strtol(argv[3], nullptr, 10) : 0;
        return focus_other(display, argv[2], seconds);
    } else {
        return 2;
    }
    return 0;
}
