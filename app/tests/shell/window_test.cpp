// The real `sorvane` binary in a virtual X display: the page comes from the app's scheme, commands
// go to the dispatcher and back, native events reach page listeners, local storage survives a
// restart, foreign navigation is refused, and start-up failures end with status 101 and one line.
//
// The page is driven by a test script that the binary injects only when SORVANE_TEST_SCRIPT names
// one; the script reports through its own message channel ("[test] ..." lines on stdout).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "build_paths.hpp"
#include "util/file_lock.hpp"
#include "util/uuid.hpp"
#include "virtual_display.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using sorvane::FileLock;
using sorvane::Uuid;
using sorvane::shell::testing::VirtualDisplay;

struct Outcome {
  int status = -1;  // exit status, or -1 when killed
  std::string out;
  std::string err;

  std::vector<std::string> test_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) {
      if (l.rfind("[test] ", 0) == 0) lines.push_back(l.substr(7));
    }
    return lines;
  }
  bool has(const std::string& line) const {
    for (const auto& l : test_lines())
      if (l == line) return true;
    return false;
  }
};

// Runs argv with env added to the current environment; a safety limit kills a hung child so that a
// fault shows as a failure rather than a stuck test run.
Outcome run_process(const std::vector<std::string>& argv,
                    const std::map<std::string, std::string>& env,
                    std::chrono::seconds limit = std::chrono::seconds(300)) {
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    for (const auto& [k, v] : env) {
      if (v.empty()) {
        unsetenv(k.c_str());
      } else {
        setenv(k.c_str(), v.c_str(), 1);
      }
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  Outcome o;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  bool killed = false;
  while (open_fds > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? o.out : o.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int st = 0;
  waitpid(pid, &st, 0);
  o.status = (!killed && WIFEXITED(st)) ? WEXITSTATUS(st) : -1;
  return o;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

class ShellWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!VirtualDisplay::get().ok()) GTEST_SKIP() << "no X server could be started";
    dir_ = fs::temp_directory_path() /
           ("sorvane-shell-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "run");
    fs::permissions(dir_ / "run", fs::perms::owner_all);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Runs the app with a test script; data and cache folders are this test's own.
  Outcome run_app(const std::string& script, const std::map<std::string, std::string>& extra = {},
                  std::chrono::seconds limit = std::chrono::seconds(300)) {
    const fs::path file = dir_ / "script.js";
    std::ofstream(file) << kPrelude << script;
    auto env = environment(file);
    for (const auto& [k, v] : extra) env[k] = v;
    return run_process({SORVANE_APP_BINARY}, env, limit);
  }

  std::map<std::string, std::string> environment(const fs::path& script) {
    return {
        {"DISPLAY", VirtualDisplay::get().display()},
        {"GDK_BACKEND", "x11"},
        {"XDG_DATA_HOME", (dir_ / "data").string()},
        {"XDG_CACHE_HOME", (dir_ / "cache").string()},
        {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
        {"SORVANE_TEST_SCRIPT", script.string()},
        {"SORVANE_AUDIO_HOST", "virtual"},
        {"SORVANE_VIRTUAL_EVERY_PERIOD", "1"},
        {"API_URL", "http://127.0.0.1:3999"},
        // A bare virtual display has no GPU: keep WebKit on its non-composited software path.
        {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
        {"LIBGL_ALWAYS_SOFTWARE", "1"},
        {"NO_AT_BRIDGE", "1"},
        {"GSETTINGS_BACKEND", "memory"},
    };
  }

  static constexpr const char* kPrelude = R"JS(
const T = (m) => window.webkit.messageHandlers.sorvaneTest.postMessage(m);
const log = (s) => T({ log: String(s) });
const loaded = () => document.readyState === "complete"
  ? Promise.resolve() : new Promise((r) => addEventListener("load", () => r()));
const guard = (body) => body().catch((e) => log("script failed: " + e)).finally(() => T({ quit: 0 }));
// Waits until cond() holds, checking every 10 ms.
const until = (cond) => new Promise((r) => { const c = () => (cond() ? r() : setTimeout(c, 10)); c(); });
// Types into a field the way a user does: the value, then the input event the page listens to.
const type = (sel, value) => {
  const el = document.querySelector(sel);
  el.value = value;
  el.dispatchEvent(new Event("input", { bubbles: true }));
};
const button = (text) => [...document.querySelectorAll("button, a")].find((b) => b.textContent.trim() === text);
// Signed out (no server answers at API_URL), the page settles on its sign-in screen.
const signInScreen = () => new Promise((r) => {
  const check = () => (location.pathname === "/login" && document.querySelector(".login-card"))
    ? r() : setTimeout(check, 10);
  check();
});
)JS";

  fs::path dir_;
};

TEST_F(ShellWindow, PageFromTheSchemeCommandsBothWaysAndEvents) {
  const Outcome o = run_app(R"JS(
guard(async () => {
  await loaded();
  await signInScreen();
  const b = window.__SORVANE_BRIDGE__;
  log("url " + location.href);
  log("title " + document.title);
  log("rendered " + document.querySelector(".login-card h1").textContent);
  log("native handler hidden from the page " + !(window.webkit.messageHandlers.sorvane));
  const frame = document.createElement("iframe");
  frame.srcdoc = "<p>frame</p>";
  await new Promise((r) => { frame.onload = r; document.body.appendChild(frame); });
  const fw = frame.contentWindow;
  log("frame has no bridge " + (fw.__SORVANE_BRIDGE__ === undefined &&
      !(fw.webkit && fw.webkit.messageHandlers && fw.webkit.messageHandlers.sorvane)));
  const route = await fetch("/projects/7/session");
  log("route " + route.status + " " + route.headers.get("content-type") + " " +
      (await route.text()).includes('<div id="root">'));
  const font = await fetch("/fonts/Inter-Variable.woff2");
  log("font " + font.headers.get("content-type") + " " + (await font.arrayBuffer()).byteLength);
  try { log("value " + JSON.stringify(await b.invoke("get_api_url", {}))); }
  catch (e) { log("get_api_url failed: " + e); }
  try { await b.invoke("no_such_command", {}); log("unknown command resolved"); }
  catch (e) { log("error " + typeof e + " " + e); }
  // Many calls in flight at once: each answer reaches its own caller.
  const calls = [];
  for (let i = 0; i < 200; i++) {
    calls.push(i % 2 === 0 ? b.invoke("get_api_url", {}).then((v) => v === "http://127.0.0.1:3999")
                           : b.invoke("missing_" + i, {}).then(() => false,
                               (e) => e === "Command missing_" + i + " not found"));
  }
  log("all answers matched " + (await Promise.all(calls)).every((ok) => ok));
  const got = new Promise((res) => {
    const id = b.listen("upload-progress", (p) => { b.unlisten(id); res(p); });
  });
  T({ emit: "upload-progress", payload: JSON.stringify({ take_id: "t1", status: "ready" }) });
  log("event " + JSON.stringify(await got));
});
)JS");
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  const auto font_size =
      fs::file_size(fs::path(sorvane::test::source_dir()) / "ui/dist/fonts/Inter-Variable.woff2");
  for (const std::string& want : {
           std::string("url sorvane://localhost/login"),
           std::string("title Sorvane"),
           std::string("rendered Sorvane"),
           std::string("native handler hidden from the page true"),
           std::string("frame has no bridge true"),
           std::string("route 200 text/html true"),
           "font font/woff2 " + std::to_string(font_size),
           std::string("value \"http://127.0.0.1:3999\""),
           std::string("error string Command no_such_command not found"),
           std::string("all answers matched true"),
           std::string("event {\"take_id\":\"t1\",\"status\":\"ready\"}"),
       }) {
    EXPECT_TRUE(o.has(want)) << "missing: " << want << "\n" << o.out << o.err;
  }
}

// A session's saved takes with their peaks: 40 takes, a reply of about 3.5 MB; the first take's
// file name is not ASCII and holds a line separator (raw in JSON, and in a script since ES2019).
// Saved as project "big" under the app's data folder in dir.
void save_big_manifest(const fs::path& dir) {
  std::ostringstream m;
  m << R"({"project_name":"Big","project_dir":null,"bpm":120,"time_sig":"4/4","sample_rate":48000,"takes":[)";
  for (int t = 0; t < 40; ++t) {
    m << (t ? "," : "") << R"({"take_id":"take-)" << t << R"(","track_id":"track-)" << t
      << R"(","wav_path":"/nowhere/)" << (t ? "" : "Ünï ✓\u2028 ") << t
      << R"(.wav","start_frame":0,"duration_frames":48000,)"
      << R"("duration_ms":1000,"sample_rate":48000,"channels":2)";
    for (const char* key : {"peaks", "peaks_l", "peaks_r"}) {
      m << ",\"" << key << "\":[";
      for (int i = 0; i < 4000; ++i) m << (i ? "," : "") << "0.12" << (i + t) % 10 << "5";
      m << "]";
    }
    m << "}";
  }
  m << R"(],"pending_take_downloads":[]})";
  fs::create_directories(dir / "data" / "Sorvane");
  std::ofstream(dir / "data" / "Sorvane" / "big.json") << m.str();
}

// A reply of megabytes (a session's saved takes with their peaks) reaches the page whole and the
// same every time, its peak lists as Float32Arrays, and a small reply after it still answers.
// Byte for byte: the value, its peaks written back in their shortest form, is the very text the
// native half sends (read raw from a call the page did not number, which takes the ordinary way).
TEST_F(ShellWindow, LargeRepliesArriveWholeEveryTime) {
  save_big_manifest(dir_);
  const Outcome o = run_app(R"JS(
guard(async () => {
  await loaded();
  const b = window.__SORVANE_BRIDGE__;
  const shortest = (f) => {
    for (let p = 1; p < 10; p++) { const d = Number(f.toPrecision(p)); if (Math.fround(d) === f) return d; }
    return f;
  };
  const text = (v) => JSON.stringify(v, (k, x) => (x instanceof Float32Array ? Array.from(x, shortest) : x));
  const values = [];
  for (let i = 0; i < 5; i++) values.push(await b.invoke("load_local_takes", { projectId: "big" }));
  const texts = values.map(text);
  log("large replies alike " + texts.every((t) => t === texts[0]) + " over 1 MiB " + (texts[0].length > (1 << 20)));
  const v = values[0];
  log("takes " + v.takes.length + " missing " + v.missing.length + " peaks " + shortest(v.takes[0].peaks[1]) + " " + shortest(v.takes[39].peaks_r[3999]));
  log("float32 " + values.every((x) => x.takes.every((t) => t.peaks instanceof Float32Array && t.peaks_l instanceof Float32Array && t.peaks_r.length === 4000)));
  log("path " + v.takes[0].wav_path);
  const raw = await new Promise((r) => {
    document.addEventListener("sorvane:reply", (e) => { if (e.detail.startsWith('{"id":"raw",')) r(e.detail); });
    document.dispatchEvent(new CustomEvent("sorvane:invoke", { detail: JSON.stringify({ id: "raw", cmd: "load_local_takes", args: { projectId: "big" } }) }));
  });
  const head = '{"id":"raw","ok":true,"value":';
  log("byte for byte " + (raw.startsWith(head) && raw.slice(head.length, -1) === texts[0]) + " " + raw.length);
  log("small reply " + JSON.stringify(await b.invoke("get_api_url", {})));
});
)JS");
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  for (const std::string want :
       {"large replies alike true over 1 MiB true", "takes 40 missing 40 peaks 0.1215 0.1285",
        "float32 true", "path /nowhere/Ünï ✓\u2028 0.wav", "small reply \"http://127.0.0.1:3999\""})
    EXPECT_TRUE(o.has(want)) << "missing: " << want << "\n" << o.out << o.err;
  bool whole = false;
  for (const auto& l : o.test_lines()) whole |= l.rfind("byte for byte true ", 0) == 0;
  EXPECT_TRUE(whole) << o.out << o.err;
}

// Large replies (which go to the page in pieces) and small ones in flight at once each reach
// their own caller, and a call whose id the page did not make still gets its large reply the
// ordinary way.
TEST_F(ShellWindow, LargeAndSmallRepliesInFlightTogetherReachTheirOwnCallers) {
  save_big_manifest(dir_);
  const Outcome o = run_app(R"JS(
guard(async () => {
  await loaded();
  const b = window.__SORVANE_BRIDGE__;
  let delivered = 0;  // large replies that came in pieces
  document.addEventListener("sorvane:reply", (e) => { if (/^\{"id":\d+,"delivered":true\}$/.test(e.detail)) delivered++; }, true);
  const big = () => b.invoke("load_local_takes", { projectId: "big" }).then((v) => JSON.stringify(v, (k, x) => (x instanceof Float32Array ? Array.from(x) : x)));
  const got = await Promise.all([big(), b.invoke("get_api_url", {}), big(),
    b.invoke("no_such_command", {}).catch((e) => "error " + e), big()]);
  log("large alike " + (got[0] === got[2] && got[2] === got[4]) + " " + JSON.parse(got[0]).takes.length + " as scripts " + delivered);
  log("small " + got[1] + " / " + got[3]);
  const raw = new Promise((r) => document.addEventListener("sorvane:reply", (e) => {
    if (e.detail.startsWith('{"id":"x",')) r(e.detail);
  }));
  document.dispatchEvent(new CustomEvent("sorvane:invoke", { detail: JSON.stringify({ id: "x", cmd: "load_local_takes", args: { projectId: "big" } }) }));
  const text = await raw;
  const plain = JSON.parse(text).value;
  for (const t of plain.takes) for (const k of ["peaks", "peaks_l", "peaks_r"]) t[k] = t[k].map(Math.fround);
  log("string id " + (JSON.stringify(plain) === got[0]));
});
)JS");
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  for (const std::string want :
       {"large alike true 40 as scripts 3",
        "small http://127.0.0.1:3999 / error Command no_such_command not found", "string id true"})
    EXPECT_TRUE(o.has(want)) << "missing: " << want << "\n" << o.out << o.err;
}

TEST_F(ShellWindow, ALargeReplyNeverReachesTheDocumentLoadedAfterItsCall) {
  // The first document asks for a hundred large replies and reloads at once; the second, from its
  // start, makes calls of its own with the same ids, which wait behind those loads in the store.
  // Each must get its own answer (an empty project's), never a reply meant for the document before.
  save_big_manifest(dir_);
  std::ofstream(dir_ / "data" / "Sorvane" / "other.json")
      << R"({"project_name":"Other","project_dir":null,"bpm":120,"time_sig":"4/4",)"
      << R"("sample_rate":48000,"takes":[],"pending_take_downloads":[]})";
  const Outcome o = run_app(R"JS(
guard(async () => {
  const b = window.__SORVANE_BRIDGE__;
  if (sessionStorage.getItem("reloaded") === null) {
    await loaded();
    sessionStorage.setItem("reloaded", "1");
    for (let i = 0; i < 100; i++) b.invoke("load_local_takes", { projectId: "big" }).catch(() => {});
    location.reload();
    return new Promise(() => {});
  }
  const got = await Promise.all(Array.from({ length: 100 }, () =>
    b.invoke("load_local_takes", { projectId: "other" }).then((v) => v.takes.length)));
  log("answers meant for another document " + got.filter((n) => n !== 0).length);
});
)JS");
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_TRUE(o.has("answers meant for another document 0")) << o.out << o.err;
}

TEST_F(ShellWindow, LocalStorageSurvivesARestart) {
  const Outcome first = run_app(R"JS(
guard(async () => {
  await loaded();
  log("before " + localStorage.getItem("shell-test-probe"));
  localStorage.setItem("shell-test-probe", "kept-across-runs");
});
)JS");
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_TRUE(first.has("before null")) << first.out;
  const Outcome second = run_app(R"JS(
guard(async () => {
  await loaded();
  log("after " + localStorage.getItem("shell-test-probe"));
});
)JS");
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_TRUE(second.has("after kept-across-runs")) << second.out << second.err;
}

TEST_F(ShellWindow, ForeignNavigationNewWindowsAndOtherPermissionsAreRefused) {
  // Refused before any request is made; the address is local all the same (and not a port on the
  // blocked-port list, which would stop the load before our policy is asked).
  const Outcome o = run_app(R"JS(
guard(async () => {
  await loaded();
  await signInScreen();
  log("notification " + await Notification.requestPermission());
  log("geolocation " + await new Promise((r) => navigator.geolocation.getCurrentPosition(
      () => r("granted"), (e) => r(e.code === e.PERMISSION_DENIED ? "denied" : "error " + e.code))));
  log("window.open gives " + window.open("http://127.0.0.1:3999/popup"));
  location.href = "http://127.0.0.1:3999/away";
  // The policy question reached the native side before this later message does, so once it is
  // answered the decision has been made.
  await window.__SORVANE_BRIDGE__.invoke("get_api_url", {});
  await new Promise((r) => setTimeout(r, 50));
  log("still at " + location.href);
});
)JS");
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_TRUE(o.has("window.open gives null")) << o.out;
  EXPECT_TRUE(o.has("notification denied")) << o.out;  // only the microphone is ever granted
  EXPECT_TRUE(o.has("geolocation denied")) << o.out;
  EXPECT_TRUE(o.has("still at sorvane://localhost/login")) << o.out << o.err;
  EXPECT_NE(o.err.find("navigation refused: http://127.0.0.1:3999/away"), std::string::npos)
      << o.err;
}

TEST_F(ShellWindow, ClosingWhilePlayingStopsThePollerBeforeTheEngine) {
  // A real native event (the playhead poller's) reaches the page; then the window closes while
  // the transport plays, and the exit path ends the poller before it drops the engine.
  const Outcome o = run_app(R"JS(
guard(async () => {
  await loaded();
  const b = window.__SORVANE_BRIDGE__;
  log("init " + JSON.stringify(await b.invoke("init_audio_engine", { sampleRate: 48000 })));
  const first = new Promise((r) => {
    const id = b.listen("transport-position", (p) => { b.unlisten(id); r(p); });
  });
  await b.invoke("transport_play", {});
  log("playing " + (await first).playing);
});
)JS");
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_TRUE(o.has("init null")) << o.out;
  EXPECT_TRUE(o.has("playing true")) << o.out;
  const auto poller_end = o.err.find("[playhead] polling thread ended");
  const auto engine_end = o.err.find("[disk-io] shutdown requested");
  ASSERT_NE(poller_end, std::string::npos) << o.err;
  ASSERT_NE(engine_end, std::string::npos) << o.err;
  EXPECT_LT(poller_end, engine_end) << o.err;
}

TEST_F(ShellWindow, ClosingTheWindowAnswersOpenDialogsAndEnds) {
  // One dialog from a worker (an asynchronous command) and one in a nested loop on the main thread
  // (a synchronous command) are open when the window closes: both are answered, the run ends.
  const Outcome o = run_app(R"JS(
guard(async () => {
  await loaded();
  const b = window.__SORVANE_BRIDGE__;
  b.invoke("pick_project_root", {}).catch(() => {});
  await new Promise((r) => setTimeout(r, 200));
  b.invoke("pick_audio_file", {}).catch(() => {});
  await new Promise((r) => setTimeout(r, 200));
  log("two dialogs open");
});
)JS");
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_TRUE(o.has("two dialogs open")) << o.out;
}

// The local stand-in server of scripts/run.sh, on a free loopback port with a data folder of its
// own.
class Standin {
 public:
  explicit Standin(const fs::path& data) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      const std::string main = sorvane::test::source_dir() + "/server/src/main.js";
      execlp("node", "node", main.c_str(), "serve", "--data", data.c_str(), "--port", "0",
             "--quiet", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    // The first line names the address once it listens.
    std::string line;
    char c;
    pollfd fd{out[0], POLLIN, 0};
    while (poll(&fd, 1, 20000) > 0 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    const auto at = line.find("\"listening\":\"");
    if (at != std::string::npos) {
      const auto start = at + 13;
      url_ = line.substr(start, line.find('"', start) - start);
    }
  }
  ~Standin() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& url() const { return url_; }

 private:
  pid_t pid_ = -1;
  std::string url_;
};

TEST_F(ShellWindow, ANewUserSignsUpMeetsTheFirstRunSetupAndEditsTheProfile) {
  Standin standin(dir_ / "standin");
  if (standin.url().empty()) GTEST_SKIP() << "the stand-in server could not be started (node?)";
  const std::map<std::string, std::string> env = {{"API_URL", standin.url()}};
  // A safety cap only (each start waits on the page's own conditions): sign-up and the profile
  // save make real requests, which a loaded machine can slow down a lot.
  const auto cap = std::chrono::seconds(300);

  // First start: sign up in the window; the new user is signed in and meets the first-run setup.
  const Outcome first = run_app(R"JS(
guard(async () => {
  await loaded();
  await signInScreen();
  button("Create Account").click();
  await until(() => document.querySelector("#login-name"));
  type("#login-name", "Real Window User");
  type("#login-email", "window@example.test");
  type("#login-password", "window-pass-1");
  document.querySelector(".login-submit").click();
  await until(() => document.body.textContent.includes("Welcome to Sorvane") ||
                    document.querySelector(".login-error"));
  log("after sign-up " + location.pathname + " " +
      (document.querySelector(".login-error")?.textContent ?? "welcome"));
  log("stored keys " + Object.keys(localStorage).sort().join(","));
});
)JS",
                                env, cap);
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_TRUE(first.has("after sign-up /projects welcome")) << first.out << first.err;
  // The access token, and the device token the sign-in handed out for this account.
  EXPECT_TRUE(first.has("stored keys auth_token,device_tokens")) << first.out;
  EXPECT_EQ(first.err.find("window-pass-1"), std::string::npos) << first.err;

  // The folder step's dialog is the desktop's own; the root it would store is set here instead.
  fs::create_directories(dir_ / "data" / "Sorvane");
  std::ofstream(dir_ / "data" / "Sorvane" / "settings.json")
      << "{\"project_root\": \"" << (dir_ / "Projects").string() << "\"}";

  // Second start: still signed in, no setup overlay; the profile is edited and saved.
  const Outcome second = run_app("const API = \"" + standin.url() + "\";\n" + std::string(R"JS(
guard(async () => {
  await loaded();
  await until(() => document.querySelector("button[title=Account]"));
  log("overlay " + (document.querySelector(".setup-overlay") !== null));
  button("Profile").click();
  await until(() => document.querySelector("input[name=location]") &&
                    document.querySelector("input[name=display_name]").value !== "");
  log("name " + document.querySelector("input[name=display_name]").value);
  type("input[name=location]", "Oslo, Norway");
  await until(() => button("Save Changes"));
  button("Save Changes").click();
  await until(() => button("Saved"));
  const me = await fetch(API + "/profile", {
    headers: { Authorization: "Bearer " + localStorage.getItem("auth_token") },
  }).then((r) => r.json());
  log("saved location " + me.location);
});
)JS"),
                                 env, cap);
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_TRUE(second.has("overlay false")) << second.out;
  EXPECT_TRUE(second.has("name Real Window User")) << second.out << second.err;
  EXPECT_TRUE(second.has("saved location Oslo, Norway")) << second.out << second.err;
}

TEST(ShellStartup, ASecondWindowOnTheSameDataFolderIsRefused) {
  // The first window's lock, held here as that window's process holds it.
  const fs::path data =
      fs::temp_directory_path() / ("sorvane-shell-second-" + Uuid::new_v4().to_string());
  fs::create_directories(data / "Sorvane");
  FileLock first = FileLock::acquire(data / "Sorvane" / "window.lock", false);
  ASSERT_TRUE(first.held());
  const Outcome o =
      run_process({SORVANE_APP_BINARY}, {{"XDG_DATA_HOME", data.string()}, {"DISPLAY", ""}});
  EXPECT_EQ(o.status, 1) << o.err;
  const auto lines = lines_of(o.err);
  ASSERT_EQ(lines.size(), 1u) << o.err;
  EXPECT_EQ(lines[0].rfind("[shell] Sorvane is already open for this user (data folder " +
                               (data / "Sorvane").string(),
                           0),
            0u)
      << lines[0];
  // Once the first window is gone the next one starts (here it stops at the missing display).
  first.release();
  EXPECT_EQ(
      run_process({SORVANE_APP_BINARY},
                  {{"XDG_DATA_HOME", data.string()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}})
          .status,
      101);
  fs::remove_all(data);
}

TEST(ShellStartup, FailuresExit101WithOneLine) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::string first_words;
  };
  const Case cases[] = {
      {"data folder cannot be made",
       {{"XDG_DATA_HOME", "/dev/null/sorvane"}, {"DISPLAY", ""}},
       "the generated application context panicked during creation: "},
      {"no display",
       {{"XDG_DATA_HOME", (fs::temp_directory_path() / "sorvane-shell-nodisplay").string()},
        {"DISPLAY", ""},
        {"WAYLAND_DISPLAY", ""}},
       "running the application failed: "},
  };
  for (const Case& c : cases) {
    const Outcome o = run_process({SORVANE_APP_BINARY}, c.env);
    EXPECT_EQ(o.status, 101) << c.what << "\n" << o.err;
    const auto lines = lines_of(o.err);
    ASSERT_EQ(lines.size(), 1u) << c.what << "\n" << o.err;
    EXPECT_EQ(lines[0].rfind(c.first_words, 0), 0u) << c.what << ": " << lines[0];
    EXPECT_TRUE(o.out.empty()) << o.out;
  }
  fs::remove_all(fs::temp_directory_path() / "sorvane-shell-nodisplay");
}

}  // namespace
