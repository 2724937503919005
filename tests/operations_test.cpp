// The whole operations as a launcher calls them, with no front end: how each
// ends, the error lines it ends with, and whether the port's log was started.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "builder/operations.h"
#include "builder/port_lock.h"
#include "builder/recipe.h"
#include "builder/stop_token.h"
#include "fake_port.h"
#include "support.h"

using testing_support::FakePort;

namespace {

// What an operation sent, as a front end would show it.
struct Sent {
  std::vector<std::string> errors;
  std::vector<std::string> finishes;
  std::string log;  // how the first onLogStart asked for the log: "fresh", "append", or "" for none
  bool stop = false;

  // The callbacks hold a pointer to this object, so it must stay where it is and outlive the
  // operation that uses them.
  builder::Callbacks callbacks() {
    builder::Callbacks callbacks;
    callbacks.onError = [this](const std::string& text) { errors.push_back(text); };
    callbacks.onFinish = [this](const std::string& text, bool didWork) {
      // The suffix puts didWork into the compared text: a plain "Nothing to do" also shows that
      // the operation reported no work.
      finishes.push_back(text + (didWork ? " (work done)" : ""));
    };
    callbacks.onLogStart = [this](bool fresh) {
      if (log.empty()) log = fresh ? "fresh" : "append";
    };
    // Reads stop anew at each call, so setting it before the operation starts is enough to have
    // the build stop at its first check.
    callbacks.keepGoing = [this] { return !stop; };
    return callbacks;
  }
};

// No lines give "", which lets a successful operation's empty message be compared in the same way
// as an error.
std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += (text.empty() ? "" : "\n") + line;
  return text;
}

// Each case runs one operation against the same port and checks the returned outcome together with
// what the callbacks received. The outcome's message must equal the error lines sent, so a
// launcher can show either without losing anything.
TEST(Operations, endWithTheirOutcomeAndTheLinesThatSayWhy) {
  const FakePort fake;
  const std::string missing = fake.tmp / "missing.iso";
  const std::string noGames = fake.tmp / "no-games";
  // The folder exists but holds no manifest, so the case reaches the reading of the recipe and
  // does not end at a missing folder.
  testing_support::writeTextFile(noGames + "/README", "a folder that holds no port");
  const std::string notBuilt =
      "error: the game is not built yet: run vorl_build --prepare --game <disc image> first";
  using Operation = std::function<builder::Outcome(const builder::Callbacks&)>;
  struct Case {
    const char* name;
    Operation operation;
    bool lockHeldElsewhere;
    bool stop;
    builder::Result result;
    std::string message;  // "busy": the lock's busy sentence
    std::string log;
    std::vector<std::string> finishes;
  };
  // The image and the game's id are captured by value because the returned operation outlives this
  // call's parameters; the port outlives all the cases and is taken by reference.
  const auto prepareFrom = [&fake](const std::string& image, const std::string& gameId) -> Operation {
    return [&fake, image, gameId](const builder::Callbacks& callbacks) {
      return builder::prepare(fake.port, image, gameId, callbacks);
    };
  };
  const Operation optimize = [&fake](const builder::Callbacks& callbacks) {
    return builder::optimizeGame(fake.port, callbacks);
  };
  // The log column shows how far each operation got. Refusals for a missing image, a bad manifest
  // or a busy port leave the log unstarted, a prepare stopped before its first stage has already
  // begun a fresh one, and play and optimize append to it.
  const std::vector<Case> cases = {
      {"no image",
       prepareFrom(missing, "ryn"),
       false,
       false,
       builder::Result::noImage,
       "error: no disc image at " + missing,
       "",
       {}},
      {"a line break in the image's path",
       prepareFrom(fake.tmp / "disc\n.iso", "ryn"),
       false,
       false,
       builder::Result::noImage,
       "error: the disc image's path has a line break in it; rename the image or its folder, then try again",
       "",
       {}},
      {"bad manifest",
       [&fake, &noGames](const builder::Callbacks& callbacks) {
         return builder::prepare(noGames, fake.image, "ryn", callbacks);
       },
       false,
       false,
       builder::Result::badManifest,
       "error: " + builder::readRecipe(noGames, "ryn").error,
       "",
       {}},
      {"not built, to play",
       [&fake](const builder::Callbacks& callbacks) { return builder::play(fake.port, {}, callbacks); },
       false,
       false,
       builder::Result::notBuilt,
       notBuilt,
       "append",
       {}},
      {"not built, to package",
       [&fake](const builder::Callbacks& callbacks) {
         return builder::packageGame(fake.port, "", callbacks);
       },
       false,
       false,
       builder::Result::notBuilt,
       notBuilt,
       "",
       {}},
      {"port busy, to prepare",
       prepareFrom(fake.image, "ryn"),
       true,
       false,
       builder::Result::portBusy,
       "busy",
       "",
       {}},
      {"port busy, to optimize", optimize, true, false, builder::Result::portBusy, "busy", "", {}},
      {"stopped before the first stage",
       prepareFrom(fake.image, "ryn"),
       false,
       true,
       builder::Result::stopped,
       "error: the build was stopped",
       "fresh",
       {}},
      {"done: nothing to optimize",
       optimize,
       false,
       false,
       builder::Result::done,
       "",
       "append",
       {"Nothing to do"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop, so the lock is released at the end of its case and the next one
    // finds the port free.
    std::unique_ptr<builder::PortLock> elsewhere;
    if (c.lockHeldElsewhere) elsewhere = std::make_unique<builder::PortLock>(fake.port);
    // The busy sentence is asked for here, once the lock is held, because the table is built
    // before any lock exists.
    const std::string message =
        c.message == "busy" ? "error: " + builder::PortLock::heldElsewhere(fake.port) : c.message;
    Sent sent;
    sent.stop = c.stop;
    const builder::Outcome outcome = c.operation(sent.callbacks());
    EXPECT_EQ(outcome.result, c.result);
    EXPECT_EQ(outcome.message, message);
    EXPECT_EQ(joined(sent.errors), outcome.message);
    EXPECT_EQ(sent.log, c.log);
    // Only an operation that ends well reports a finish; the failing cases expect an empty list.
    EXPECT_EQ(sent.finishes, c.finishes);
  }
}

// A stop ends with one line that says what stopped it, whichever front end
// or launcher owns the token, and one of what the next build does; a caller
// without onStopped gets them as an error and a line.
TEST(Operations, aStopSaysByWhatAndWhatTheNextBuildDoes) {
  const FakePort fake;
  const std::string next = "The next build starts \"Compiler\" again and goes on from what was downloaded.";
  // The first cause has no known origin and gives the bare sentence; the others add to it who or
  // what stopped the build.
  const struct {
    builder::StopCause cause;
    std::string line;
  } cases[] = {
      {builder::StopCause::unknown, "error: the build was stopped"},
      {builder::StopCause::keys, "error: the build was stopped: you pressed Ctrl+C"},
      {builder::StopCause::signal, "error: the build was stopped by a stop signal from another program"},
      {builder::StopCause::consoleClosed, "error: the build was stopped: the window it ran in was closed"},
      {builder::StopCause::outputClosed,
       "error: the build was stopped: the program showing its output closed it"},
      {builder::StopCause::launcher, "error: the build was stopped: you pressed Stop in the launcher"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    for (const bool withOnStopped : {true, false}) {
      // A token keeps its first cause, so each round needs a new one. It is stopped before prepare
      // is called, while keepGoing still returns true, so the stop can come only from the token.
      builder::StopToken token;
      token.stop(c.cause);
      // A later stop changes nothing of what the first said.
      token.stop(builder::StopCause::launcher);
      Sent sent;
      std::vector<std::string> lines, stops;
      builder::Callbacks callbacks = sent.callbacks();
      callbacks.stopToken = &token;
      callbacks.onLine = [&lines](const std::string& text) { lines.push_back(text); };
      // Left unset in the second round, which makes prepare fall back to onError and onLine for
      // the same two texts.
      if (withOnStopped)
        callbacks.onStopped = [&stops](const std::string& line, const std::string& after) {
          stops.push_back(line);
          stops.push_back(after);
        };
      const builder::Outcome outcome = builder::prepare(fake.port, fake.image, "ryn", callbacks);
      EXPECT_EQ(outcome.result, builder::Result::stopped);
      EXPECT_EQ(outcome.message, c.line);
      // Guards the calls to back() below, which are undefined on an empty vector.
      ASSERT_FALSE(lines.empty());
      if (withOnStopped) {
        // With onStopped set, both texts arrive there in one call, the reason first. They must not
        // appear a second time as an error or as the last line, or a front end would show them
        // twice.
        EXPECT_EQ(stops, (std::vector<std::string>{c.line, next}));
        EXPECT_EQ(sent.errors, std::vector<std::string>{});
        EXPECT_NE(lines.back(), next);
      } else {
        // Without onStopped, the reason goes out as the only error, and what the next build does
        // comes as the very last line.
        EXPECT_EQ(sent.errors, std::vector<std::string>{c.line});
        EXPECT_EQ(lines.back(), next);
      }
    }
  }
}

}  // namespace
