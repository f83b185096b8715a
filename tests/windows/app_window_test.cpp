// The window on Windows: without --serve the program opens its page in an Edge app window (a stand-in
// msedge.exe in Edge's per-user folder), with a profile of its own, and ends by itself with exit status 0
// once that window has gone.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::wstring env(const wchar_t* name) {
  const wchar_t* v = ::_wgetenv(name);
  return v != nullptr ? v : L"";
}

fs::path here() {
  std::wstring exe(32768, L'\0');
  exe.resize(::GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size())));
  return fs::path(exe).parent_path();
}

TEST(AppWindow, OpensTheEdgeAppWindowAndEndsWhenItCloses) {
  const fs::path edge_dir = fs::path(env(L"LOCALAPPDATA")) / L"Microsoft" / L"Edge" / L"Application";
  ASSERT_FALSE(env(L"LOCALAPPDATA").empty());
  ASSERT_FALSE(fs::exists(edge_dir / L"msedge.exe")) << "a real or left-over msedge.exe is in the way";
  fs::create_directories(edge_dir);
  fs::copy_file(here() / L"fake_edge.exe", edge_dir / L"msedge.exe");
  const fs::path log = fs::temp_directory_path() / (L"fake-edge-" + std::to_wstring(::GetCurrentProcessId()) + L".txt");
  ::_wputenv_s(L"OSTREVAN_FAKE_EDGE_LOG", log.c_str());
  const fs::path settings = fs::temp_directory_path() / (L"ostrevan-app-" + std::to_wstring(::GetCurrentProcessId()));
  fs::create_directories(settings);
  ::_wputenv_s(L"APPDATA", settings.c_str());

  // The program, its standard output on a pipe.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(::CreatePipe(&read_end, &write_end, &inherit, 0));
  ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = write_end;
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  std::wstring command = L"\"" + (here() / L"ostrevan-gui.exe").wstring() + L"\"";
  PROCESS_INFORMATION process{};
  ASSERT_TRUE(
      ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process));
  ::CloseHandle(write_end);
  ::CloseHandle(process.hThread);

  // It ends by itself: the window went after about a second and a half.
  const DWORD waited = ::WaitForSingleObject(process.hProcess, 30000);
  if (waited != WAIT_OBJECT_0) ::TerminateProcess(process.hProcess, 99);
  DWORD status = 0;
  ::GetExitCodeProcess(process.hProcess, &status);
  ::CloseHandle(process.hProcess);
  std::string out;
  char buffer[4096];
  DWORD got = 0;
  while (::ReadFile(read_end, buffer, sizeof buffer, &got, nullptr) && got > 0) out.append(buffer, got);
  ::CloseHandle(read_end);

  std::ifstream in(log);
  std::stringstream recorded;
  recorded << in.rdbuf();
  in.close();
  std::error_code ec;
  fs::remove_all(edge_dir.parent_path(), ec);
  fs::remove(log, ec);
  fs::remove_all(settings, ec);

  ASSERT_EQ(waited, WAIT_OBJECT_0) << "the program did not end when the app window closed; output: " << out;
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(out.rfind("http://127.0.0.1:", 0), 0u) << out;  // the address, first, in the console too
  const std::string line = recorded.str();
  EXPECT_NE(line.find("--app=\"http://127.0.0.1:"), std::string::npos) << line;
  EXPECT_NE(line.find("--user-data-dir=\""), std::string::npos) << line;
  EXPECT_NE(line.find("ostrevan\\browser"), std::string::npos) << line;
}

}  // namespace
