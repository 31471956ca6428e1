/*
 * Takes a page call from its name to its answer: invoke() looks up the spec and body, then holds
 * the call, runs it in place or posts it to a runner, and run() checks, executes and answers it.
 * Bodies sit in a vector parallel to the command table, guarded by a mutex, while the managed
 * states are atomics. Posted work keeps a plain pointer to the dispatcher, which therefore has to
 * outlive its runners' tasks.
 */
#include "desktop/shell/dispatcher.h"

#include <cassert>
#include <exception>

#include "desktop/shell/capture_log.h"

namespace kivo::shell {

std::string state_not_managed(std::string_view key, std::string_view command) {
    std::string text = "state not managed for field `";
    text += key;
    text += "` on command `";
    text += command;
    text += "`. You must call `.manage()` before using this command";
    return text;
}

Dispatcher::Dispatcher(TaskRunners runners) : runners_(runners) {
    // One entry per spec in table order; set_body() and body_of() rely on that to use a spec's
    // position as the index.
    for (const commands::CommandSpec& spec : commands::command_specs())
        bodies_.push_back({&spec, nullptr});
}

Dispatcher::Dispatcher(TaskRunner& runtime, TaskRunner& blocking_pool)
    : Dispatcher(TaskRunners{runtime, blocking_pool, runtime, runtime, runtime}) {}

void Dispatcher::set_body(std::string_view name, commands::CommandBody body) {
    const commands::CommandSpec* spec = commands::find_command(name);
    assert(spec != nullptr && "set_body: the name is not in the command table");
    if (spec == nullptr) {
        log_line("[kivo] a body was registered for the unknown command " + std::string(name));
        return;
    }
    std::lock_guard lock(mutex_);
    // The index is the spec's distance from the start of the table, so the third command lands in
    // bodies_[2]. Only specs that live in the table itself may be used this way, not copies.
    bodies_[static_cast<std::size_t>(spec - commands::command_specs().data())].body =
        std::make_shared<const commands::CommandBody>(std::move(body));
}

bool Dispatcher::has_body(std::string_view name) const {
    const commands::CommandSpec* spec = commands::find_command(name);
    return spec != nullptr && body_of(*spec) != nullptr;
}

void Dispatcher::set_managed(commands::ManagedState state) {
    managed_[static_cast<std::size_t>(state)].store(true);
}

// Hands out a shared owner, so the lock is not held while a body runs and a body replaced
// meanwhile stays alive until its running calls end.
std::shared_ptr<const commands::CommandBody> Dispatcher::body_of(const commands::CommandSpec& spec) const {
    std::lock_guard lock(mutex_);
    return bodies_[static_cast<std::size_t>(&spec - commands::command_specs().data())].body;
}

void Dispatcher::run(const commands::CommandSpec& spec, std::shared_ptr<const commands::CommandBody> body,
                     const platform::InvokeCall& call) const {
    if (!body) {
        call.responder.reject(std::string(kNotAvailableYet));
        return;
    }
    // Checked after the body, so a command lacking both answers kNotAvailableYet.
    if (spec.state && !managed_[static_cast<std::size_t>(*spec.state)].load()) {
        call.responder.reject(state_not_managed(commands::managed_state_key(*spec.state), spec.name));
        return;
    }
    // An answer that cannot be written as JSON is answered with the writer's complaint.
    auto answer = [responder = call.responder](commands::CommandResult result) {
        // The dump's text is thrown away; it is made only to find a value the writer refuses, such
        // as a string that is not valid UTF-8.
        if (result) {
            try {
                (void)result->dump();
            } catch (const std::exception& e) {
                responder.reject(e.what());
                return;
            }
        }
        responder.answer(std::move(result));
    };
    try {
        commands::CommandArgs args(spec.name, call.args);
        bool later = false;
        commands::CommandContext context{
            call.window, [&later, &answer] {
                // A body that asks for this function takes over the answering, and its return
                // value is then ignored. The function it gets is a copy with its own responder, so
                // it can be called after run() has returned; asking for it must happen while the
                // body runs, because `later` is a local.
                later = true;
                return std::function<void(commands::CommandResult)>(answer);
            }};
        commands::CommandResult result = (*body)(args, context);
        if (!later)
            answer(std::move(result));
    } catch (const std::exception& e) {
        log_line("[kivo] command " + std::string(spec.name) + " failed: " + e.what());
        // Only this command shows the exception's text to the page; for the others the details
        // stay in the log.
        if (spec.kind == commands::CommandKind::blocking_pool && spec.name == "ai_fluency_scan")
            call.responder.reject(std::string("scan failed: ") + e.what());
        else
            call.responder.reject(std::string(kCommandFailed));
    } catch (...) {
        log_line("[kivo] command " + std::string(spec.name) + " failed with an unknown error");
        call.responder.reject(spec.name == "ai_fluency_scan"
                                  ? std::string("scan failed: unknown error")
                                  : std::string(kCommandFailed));
    }
}

TaskRunner& Dispatcher::runner_of(const commands::CommandSpec& spec) const {
    // The lane wins over the kind: a blocking-pool command with the sign_in lane goes to the
    // sign-in's runner, not the pool.
    switch (spec.lane) {
        case commands::Lane::recording:
            return runners_.recording;
        case commands::Lane::sign_in:
            return runners_.sign_in;
        case commands::Lane::capture_store:
            return runners_.capture_store;
        case commands::Lane::shared:
            break;
    }
    return spec.kind == commands::CommandKind::blocking_pool ? runners_.blocking_pool
                                                             : runners_.tasks;
}

bool Dispatcher::invoke(platform::InvokeCall call) {
    const commands::CommandSpec* spec = commands::find_command(call.command);
    if (spec == nullptr)
        return false;
    auto body = body_of(*spec);
    // A call that already has its body and any state it needs runs at once even while holding, so
    // it can overtake held ones.
    if (holding_ &&
        (!body || (spec->state && !managed_[static_cast<std::size_t>(*spec->state)].load()))) {
        held_.push_back(std::move(call));
        return true;
    }
    if (spec->kind == commands::CommandKind::main) {
        run(*spec, std::move(body), call);
        return true;
    }
    // A blocking-pool command goes to the pool straight away: a hop through the shared runtime
    // would queue it behind whatever holds the runtime's threads.
    runner_of(*spec).post(
        [this, spec, body = std::move(body), call = std::move(call)] { run(*spec, body, call); });
    return true;
}

void Dispatcher::hold_until_ready() {
    holding_ = true;
}

void Dispatcher::release_held() {
    // Cleared before the loop, otherwise invoke() would put calls still lacking a body or state
    // straight back into held_.
    holding_ = false;
    std::vector<platform::InvokeCall> waiting = std::move(held_);
    held_.clear();
    for (auto& call : waiting)
        (void)invoke(std::move(call));
}

}  // namespace kivo::shell
