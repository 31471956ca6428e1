// Test helper for the end-to-end tests: looks at a top-level window as the X server sees it, and
// asks it to close the way a window manager does (WM_DELETE_WINDOW), which Xvfb alone cannot.
//
//   x11_window_probe find TITLE   ->
//   {"id":..,"width":..,"height":..,"min_width":..,"min_height":..,"viewable":..} x11_window_probe
//   close ID     -> sends WM_DELETE_WINDOW to the window
//
// Exit code 1 when the window is not found or the display cannot be opened.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

Window find_named(Display* display, Window root, const char* title) {
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, root, &root, &parent, &children, &count))
        return 0;
    Window found = 0;
    for (unsigned i = 0; i < count && found == 0; ++i) {
        char* name = nullptr;
        if (XFetchName(display, children[i], &name) && name != nullptr) {
            if (std::strcmp(name, title) == 0)
                found = children[i];
            XFree(name);
        }
        if (found == 0)
            found = find_named(display, children[i], title);
    }
    if (children != nullptr)
        XFree(children);
    return found;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s find TITLE | close ID\n", argv[0]);
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "no display\n");
        return 1;
    }
    std::string command = argv[1];
    if (command == "find") {
        Window window = find_named(display, DefaultRootWindow(display), argv[2]);
        if (window == 0)
            return 1;
        XWindowAttributes attributes{};
        XGetWindowAttributes(display, window, &attributes);
        XSizeHints hints{};
        long supplied = 0;
        XGetWMNormalHints(display, window, &hints, &supplied);
        bool has_min = (hints.flags & PMinSize) != 0;
        std::printf(
            "{\"id\":%lu,\"width\":%d,\"height\":%d,\"min_width\":%d,\"min_height\":%d,"
            "\"viewable\":%s}\n",
            static_cast<unsigned long>(window), attributes.width, attributes.height,
            has_min ? hints.min_width : 0, has_min ? hints.min_height : 0,
            attributes.map_state == IsViewable ? "true" : "false");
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
    } else {
        return 2;
    }
    XCloseDisplay(display);
    return 0;
}
