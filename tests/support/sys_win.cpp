#include "support/sys.hpp"

#include <stdexcept>

#include <windows.h>
#include <aclapi.h>

#include "unicode_win.hpp"

Pipe::Pipe() {
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, nullptr, 0)) throw std::runtime_error("CreatePipe failed");
    readEnd = reinterpret_cast<platform::Handle>(r);
    writeEnd = reinterpret_cast<platform::Handle>(w);
}

Pipe::~Pipe() {
    CloseHandle(reinterpret_cast<HANDLE>(readEnd));
    CloseHandle(reinterpret_cast<HANDLE>(writeEnd));
}

namespace {

bool isCurrentUser(PSID sid) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    char buf[256];
    DWORD size = 0;
    bool same = GetTokenInformation(token, TokenUser, buf, sizeof buf, &size) &&
                EqualSid(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, sid);
    CloseHandle(token);
    return same;
}

}  // namespace

namespace {

bool ownerOnly(const std::string& path) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetNamedSecurityInfoW(platform::toWide(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS) {
        return false;
    }
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(sd, &control, &revision);
    void* ace = nullptr;
    bool only = dacl && (control & SE_DACL_PROTECTED) && dacl->AceCount == 1 && GetAce(dacl, 0, &ace) &&
                static_cast<ACE_HEADER*>(ace)->AceType == ACCESS_ALLOWED_ACE_TYPE &&
                isCurrentUser(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart);
    LocalFree(sd);
    return only;
}

}  // namespace

unsigned permissionBits(const std::string& path) {
    DWORD attrs = GetFileAttributesW(platform::toWide(path).c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return 0;
    bool folder = attrs & FILE_ATTRIBUTE_DIRECTORY;
    if (ownerOnly(path)) return folder ? 0700 : 0600;
    return folder ? 0755 : 0644;
}

// A read-only file stays so for administrators too; Wine keeps it as Unix mode
// bits, which root writes through.
bool modesBindUs() { return !underWine(); }

ScopedUmask::ScopedUmask(unsigned) {}
ScopedUmask::~ScopedUmask() = default;

std::vector<std::string> shellCommand(const std::string& script) { return {"cmd", "/c", script}; }

// The child ends within a minute on its own.
Lingering::Lingering(std::string early, std::string late) : early_(std::move(early)), late_(std::move(late)) {}
Lingering::~Lingering() = default;

std::vector<std::string> Lingering::command() const { return {LINGER_EXE, early_, late_}; }

std::string Lingering::scriptLine() const { return "\"" LINGER_EXE "\" \"" + early_ + "\" \"" + late_ + "\""; }

bool underWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// Wine words its system messages its own way.
// Named pipes live in a namespace of their own, not among files.
bool makeFifo(const std::string&) { return false; }
const char* const nullDevice = "NUL";

std::optional<int> locksHeldOn(const std::string&) { return std::nullopt; }

const SystemTexts thisSystem{true, "USERPROFILE",
                             underWine() ? "file not found" : "the system cannot find the file specified",
                             underWine() ? "path not found" : "the system cannot find the path specified",
                             underWine() ? "directory name invalid" : "the directory name is invalid",
                             underWine() ? "open {}: access denied" : "open {}: access is denied", "%PATH%"};
