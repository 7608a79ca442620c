// The web content runs apart from the program: WebKit's web process is in a
// mount namespace of its own (the bubblewrap sandbox), and the shipped
// program opens no remote inspector whatever the environment asks of WebKit.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "shell/tests/gui_harness.h"

namespace quorin::shell::testing {
namespace {

namespace fs = std::filesystem;

// The processes below `pid` (children, their children ...), by their name.
std::multimap<std::string, int> descendants(int pid) {
  std::multimap<int, int> children;  // parent -> child
  std::map<int, std::string> names;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string dir = entry.path().filename();
    if (dir.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: the name may hold spaces and parentheses.
    const size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    const int child = std::stoi(dir);
    children.emplace(ppid, child);
    names[child] = line.substr(open + 1, close - open - 1);
  }
  std::multimap<std::string, int> out;
  std::vector<int> todo{pid};
  while (!todo.empty()) {
    const int p = todo.back();
    todo.pop_back();
    auto [from, to] = children.equal_range(p);
    for (auto it = from; it != to; ++it) {
      out.emplace(names[it->second], it->second);
      todo.push_back(it->second);
    }
  }
  return out;
}

// The program's web process, once it runs; 0 before.
int web_process(Program& program) {
  const auto below = descendants(program.pid());
  auto it = below.find("WebKitWebProces");  // the name, cut to 15 characters
  return it == below.end() ? 0 : it->second;
}

std::string mount_namespace(int pid) {
  std::error_code ec;
  return fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "ns" / "mnt", ec).string();
}

// A port of 127.0.0.1 that nothing listens on now.
int free_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  close(s);
  return ntohs(a.sin_port);
}

bool listening(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return connected;
}

TEST(WebProcessGui, TheWebProcessHasAMountNamespaceOfItsOwn) {
  if (!sandbox_unavailable().empty()) GTEST_SKIP() << "no sandbox on this machine: " << sandbox_unavailable();
  TempHome home;
  Program program(home);
  // The page works inside the sandbox: it reached the bridge.
  ASSERT_TRUE(wait_for_page(90s));
  int web = 0;
  ASSERT_TRUE(wait_until([&] { return (web = web_process(program)) != 0; }, 10s));
  const std::string own = mount_namespace(program.pid()), its = mount_namespace(web);
  ASSERT_FALSE(own.empty());
  ASSERT_FALSE(its.empty());
  EXPECT_NE(its, own) << "the web process shares the program's mount namespace";
}

TEST(WebProcessGui, TheShippedProgramOpensNoRemoteInspector) {
  // With both variables WebKit opens only the HTTP server; the second case
  // shows the other one alone.
  const std::vector<std::vector<std::string>> cases = {
      {"WEBKIT_INSPECTOR_HTTP_SERVER", "WEBKIT_INSPECTOR_SERVER"},
      {"WEBKIT_INSPECTOR_SERVER"},
  };
  for (const auto& names : cases) {
    TempHome home;
    Launch launch;
    launch.shipped = true;
    std::vector<int> ports;
    for (const auto& name : names) {
      ports.push_back(free_port());
      launch.env.emplace_back(name, "127.0.0.1:" + std::to_string(ports.back()));
    }
    Program program(home, launch);
    // WebKit is up once the page has a web process; an inspector server
    // would have been listening since before it started.
    ASSERT_TRUE(wait_until([&] { return web_process(program) != 0; }, 60s)) << names[0];
    wait_until([] { return false; }, 1s);
    for (size_t i = 0; i < names.size(); ++i) {
      EXPECT_FALSE(listening(ports[i])) << names[i] << " opened a server on port " << ports[i];
    }
    EXPECT_TRUE(program.running());
  }
}

}  // namespace
}  // namespace quorin::shell::testing
