#pragma once
// A question the program asks by itself, in a small window of its own, for the rare moment no page
// can ask it (the page hangs or is gone). On Linux: a GTK message dialog
// (platform/linux/linux_platform.h, make_gtk_questions); in tests: RecordingQuestions
// (platform/fake/recording_questions.h), which the test answers.

#include <functional>
#include <string>

namespace kivo::platform {

struct Question {
    std::string title;
    std::string text;
    // The safe answer: the default, and what closing the window answers.
    std::string stay;
    // The answer that goes on.
    std::string go;
};

class Questions {
  public:
    virtual ~Questions() = default;
    // Shows `question` and calls `answered` once, on the main thread, with true for `go` and false
    // for `stay` (or a closed window). Never called when nobody answers. Any thread.
    virtual void ask(Question question, std::function<void(bool go)> answered) = 0;
};

}  // namespace kivo::platform
