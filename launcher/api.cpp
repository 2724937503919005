/*
 * Turns a path and a body into a Reply: get() serves the page, the state, the discs and the log's
 * end, while post() parses the JSON once and goes through a chain of paths. The job branches fill
 * a JobRequest and hand it to the JobBoard through started(), so a request wrong in itself gets
 * 400 and one the board refuses gets 409. Folders listed by browse() are passed on to the
 * DiscWatch, whose discs() then looks for images there. A path added to get() or post() has to be
 * added to isGetPath() or isPostPath() too.
 */
#include "launcher/api.h"

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "builder/files.h"
#include "builder/identify.h"
#include "builder/launcher_support.h"
#include "builder/layout.h"
#include "builder/operations.h"
#include "builder/recipe.h"
#include "builder/support_file.h"
#include "cli/command_line.h"
#include "launcher/page.h"
#include "launcher/shortcut.h"
#include "platform/folders.h"
#include "platform/places.h"
#include "platform/text.h"

namespace launcher {

namespace {

using nlohmann::json;

// What the page shows of the log: its end, where a failure's detail is.
constexpr std::size_t logTail = 1024 * 1024;
// A path longer than any system takes is a mistake or an attack.
constexpr std::size_t longestPath = 4096;

Reply bad(const std::string& reason) { return {400, "application/json", errorBody(reason)}; }
Reply busy(const std::string& reason) { return {409, "application/json", errorBody(reason)}; }
Reply ok(const json& body = json::object()) { return {200, "application/json", body.dump()}; }

// A path the page names stands for itself: absolute (the launcher's own
// folder means nothing to the player), and free of what no file name holds.
std::string pathProblem(const std::string& path, const char* what) {
  // Counted in bytes, not characters: 4096 still passes, 4097 does not.
  if (path.size() > longestPath) return std::string(what) + " is too long";
  if (path.find('\0') != std::string::npos || path.find_first_of("\r\n") != std::string::npos)
    return std::string(what) + " holds characters no file name has";
  // An empty path is not absolute either, so it is refused here; a caller for which empty means
  // "not given" has to test that first.
  if (!platform::toPath(path).is_absolute())
    return std::string(what) + " must be a full path, such as /home/me/discs/game.iso";
  return {};
}

// A member that must be a string when given; false (with the reason) when it is another type.
bool stringMember(const json& body, const char* name, std::string& value, std::string& problem) {
  const auto found = body.find(name);
  // A missing or null member leaves value untouched and still returns true, so a caller that needs
  // the member must test for empty itself.
  if (found == body.end() || found->is_null()) return true;
  if (!found->is_string()) {
    problem = std::string("\"") + name + "\" must be a string";
    return false;
  }
  value = found->get<std::string>();
  return true;
}

// start() returns the reason for a refusal; an empty string means the job was accepted.
Reply started(JobBoard& jobs, const JobRequest& request) {
  const std::string refusal = jobs.start(request);
  if (!refusal.empty()) return busy(refusal);
  return ok({{"started", true}});
}

}  // namespace

// dump() escapes quotes and line breaks, so a reason may quote text taken from the request.
std::string errorBody(const std::string& reason) { return json({{"error", reason}}).dump(); }

// The DiscWatch starts its thread here and joins it when destroyed, and that thread uses jobs
// throughout: the JobBoard must outlive the Api.
Api::Api(JobBoard& jobs, std::function<void()> quit)
    : jobs_(jobs), quit_(std::move(quit)), discs_(std::make_unique<DiscWatch>(jobs)) {}

// Compared exactly: with a query or a trailing slash the path is unknown, so the query has to be
// cut off first.
bool Api::isGetPath(const std::string& path) {
  return path == "/" || path == "/app.js" || path == "/app.css" || path == "/api/state" ||
         path == "/api/discs" || path == "/api/log" || path == "/api/events";
}

bool Api::isPostPath(const std::string& path) {
  return path == "/api/prepare" || path == "/api/stop" || path == "/api/optimize" || path == "/api/play" ||
         path == "/api/package" || path == "/api/quit" || path == "/api/browse" || path == "/api/update" ||
         path == "/api/discs/check" || path == "/api/report" || path == "/api/shortcut";
}

Reply Api::get(const std::string& path) const {
  if (path == "/") return {200, "text/html; charset=utf-8", pageHtml()};
  if (path == "/app.js") return {200, "text/javascript; charset=utf-8", pageScript()};
  if (path == "/app.css") return {200, "text/css; charset=utf-8", pageStyle()};
  if (path == "/api/state") return ok(jobs_.state());
  // Not a pure read: discs() queues the images that have no verdict yet. A const method may call
  // it because the constness of a unique_ptr does not reach the object it points to.
  if (path == "/api/discs") return ok(discs_->discs());
  if (path == "/api/log") {
    std::string text = builder::readFile(builder::PortLayout(jobs_.portDir()).log);
    // Cut by bytes from the front, so the first line shown may be a partial one: a log of
    // 1,048,676 bytes loses its first 100.
    if (text.size() > logTail) text.erase(0, text.size() - logTail);
    if (text.empty()) text = "No log yet: the first build writes one.\n";
    return {200, "text/plain; charset=utf-8", text};
  }
  return {404, "application/json", errorBody("nothing here")};
}

Reply Api::post(const std::string& path, const std::string& text) {
  // With exceptions off, bad JSON gives a discarded value instead of a throw. An empty body is bad
  // JSON too, so even /api/stop needs at least {}; this test comes before the path is looked at.
  const json body = json::parse(text, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return bad("the body must be a JSON object");
  std::string problem;
  if (path == "/api/stop") {
    if (!jobs_.stop()) return busy("nothing is running");
    return ok({{"stopping", true}});
  }
  if (path == "/api/browse") {
    std::string folder;
    if (!stringMember(body, "path", folder, problem)) return bad(problem);
    return browse(folder);
  }
  if (path == "/api/discs/check") {
    // Only clears what kept the disc tool from being made and wakes the watch's thread; the reply
    // does not wait for a check.
    discs_->retry();
    return ok({{"checking", true}});
  }
  if (path == "/api/quit") {
    // The result is ignored, since quitting with nothing running is fine. The callback runs before
    // this reply is returned, so it must leave the server able to send it; an empty std::function
    // would throw if called.
    jobs_.stop();
    if (quit_) quit_();
    return ok({{"quitting", true}});
  }
  JobRequest request;
  if (path == "/api/prepare") {
    request.kind = JobKind::prepare;
    if (!stringMember(body, "game", request.game, problem) ||
        !stringMember(body, "image", request.image, problem))
      return bad(problem);
    // Tested before pathProblem(), which would answer an empty path with the less helpful "must be
    // a full path".
    if (request.image.empty()) return bad("pick a disc image, or name one");
    if (const std::string wrong = pathProblem(request.image, "the disc image"); !wrong.empty())
      return bad(wrong);
    const std::vector<std::string> ids = builder::gameIds(jobs_.portDir());
    // The game may be left out only when the port has one: with ids {a} it becomes a, with {a, b}
    // it stays empty and the lookup below refuses it.
    if (request.game.empty() && ids.size() == 1) request.game = ids.front();
    if (std::find(ids.begin(), ids.end(), request.game) == ids.end())
      return bad("the port has no game \"" + request.game + "\"");
    return started(jobs_, request);
  }
  if (path == "/api/optimize") {
    request.kind = JobKind::optimize;
    return started(jobs_, request);
  }
  if (path == "/api/play") {
    request.kind = JobKind::play;
    const auto args = body.find("args");
    if (args != body.end() && !args->is_null()) {
      if (!args->is_array()) return bad("\"args\" must be a list of strings");
      // One item of another type refuses the whole request before any job starts: ["-w", 3] gets
      // 400.
      for (const json& item : *args) {
        if (!item.is_string()) return bad("\"args\" must be a list of strings");
        request.args.push_back(item.get<std::string>());
      }
    }
    return started(jobs_, request);
  }
  if (path == "/api/update") {
    request.kind = JobKind::update;
    // The update's source travels in request.image, the field that holds the disc image for a
    // prepare job.
    if (!stringMember(body, "from", request.image, problem)) return bad(problem);
    if (request.image.empty())
      return bad("name the port's downloaded .zip or .tar.gz, or its unpacked folder");
    if (const std::string wrong = pathProblem(request.image, "the update"); !wrong.empty()) return bad(wrong);
    return started(jobs_, request);
  }
  if (path == "/api/package") {
    request.kind = JobKind::package;
    if (!stringMember(body, "out", request.out, problem)) return bad(problem);
    // The place is optional: an empty one goes on to the job as it is, and would fail
    // pathProblem() if checked.
    if (!request.out.empty())
      if (const std::string wrong = pathProblem(request.out, "the package's place"); !wrong.empty())
        return bad(wrong);
    return started(jobs_, request);
  }
  if (path == "/api/report") {
    // Reading logs and settings only: a running job does not stand in its way.
    const builder::SupportFile file = builder::writeSupportFile(jobs_.portDir(), "", cli::versionText);
    if (!file.ok) return {500, "application/json", errorBody(file.error)};
    return ok({{"where", file.path}, {"bytes", file.bytes}});
  }
  if (path == "/api/shortcut") {
    std::string game;
    if (!stringMember(body, "game", game, problem)) return bad(problem);
    const auto add = body.find("add");
    // Unlike the optional members, add must be there as a real boolean: missing, null and 1 are
    // all refused. The game has no default here either, even when the port has just one.
    if (add == body.end() || !add->is_boolean()) return bad("\"add\" must be true or false");
    const std::vector<std::string> ids = builder::gameIds(jobs_.portDir());
    if (std::find(ids.begin(), ids.end(), game) == ids.end())
      return bad("the port has no game \"" + game + "\"");
    // The same description serves adding and removing, so both work on the same shortcut file.
    const platform::Shortcut shortcut = gameShortcut(
        jobs_.portDir(), game, builder::readRecipe(jobs_.portDir(), game).title, vorlBuildBeside());
    const std::string where = platform::shortcutFile(shortcut);
    if (where.empty())
      return {500, "application/json",
              errorBody("this system names no applications menu for you (HOME or XDG_DATA_HOME is not set)")};
    // An error_code converts to true when it holds an error; declaring it in the condition keeps
    // its message at hand for the reply.
    if (const std::error_code error =
            add->get<bool>() ? platform::addShortcut(shortcut) : platform::removeShortcut(shortcut))
      return {500, "application/json",
              errorBody("the shortcut " + where + " could not be " +
                        (add->get<bool>() ? "written" : "removed") + " (" + error.message() + ")")};
    return ok({{"shortcut", add->get<bool>()}, {"where", where}});
  }
  return {404, "application/json", errorBody("nothing here")};
}

// A folder's subfolders and disc images, and the places to start from: what
// the player could list with the system's own file manager, nothing more.
Reply Api::browse(const std::string& folder) {
  json places = json::array();
  const std::string portFolder = platform::toUtf8(platform::toPath(jobs_.portDir()).parent_path());
  std::vector<platform::Place> known = platform::browsePlaces();
  // Goes second, after the system's first place, or first when there are none: [Home, Disk]
  // becomes [Home, The port's folder, Disk]. Either way the list is not empty, which known.front()
  // below relies on.
  known.insert(known.begin() + (known.empty() ? 0 : 1), platform::Place{"The port's folder", portFolder});
  for (const platform::Place& place : known) places.push_back({{"label", place.label}, {"path", place.path}});
  const std::string shown = folder.empty() ? (known.front().path) : folder;
  if (const std::string wrong = pathProblem(shown, "the folder"); !wrong.empty()) return bad(wrong);
  std::vector<platform::FolderEntry> entries;
  // A true result means failure.
  if (platform::listFolder(shown, entries))
    return bad("cannot open " + shown + ": it is not a folder, or you may not read it");
  // Plain string order, with folders and images mixed: "Zoo" comes before "apple".
  std::sort(entries.begin(), entries.end(),
            [](const platform::FolderEntry& a, const platform::FolderEntry& b) { return a.name < b.name; });
  json list = json::array();
  for (const platform::FolderEntry& entry : entries) {
    // Hidden folders and names no path can carry to the page stay out.
    if (entry.name.empty() || entry.name[0] == '.' || entry.name.find_first_of("\r\n") != std::string::npos)
      continue;
    const std::string path = builder::appendPath(shown, entry.name);
    if (entry.kind == platform::EntryKind::folder)
      list.push_back({{"name", entry.name}, {"path", path}, {"kind", "folder"}});
    else if (entry.kind == platform::EntryKind::file && builder::isDiscImageName(entry.name))
      list.push_back({{"name", entry.name}, {"path", path}, {"kind", "image"}});
  }
  // Reached only when the folder could be listed, so a mistyped path does not join the places
  // discs() searches.
  discs_->opened(shown);
  // A root is its own parent; it is sent as empty, so the page can tell there is no way up:
  // "/home" gives "/", "/" gives "".
  const std::string parent = platform::toUtf8(platform::toPath(shown).parent_path());
  return ok({{"path", shown},
             {"parent", parent == shown ? std::string() : parent},
             {"entries", list},
             {"places", places}});
}

}  // namespace launcher
