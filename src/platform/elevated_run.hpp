#pragma once
// Running one program as root after one permission prompt: pkexec, with the session's polkit
// authentication agent (the one the unlock prompt uses). The call blocks until the program
// ends, without a time limit (the user may take their time at the prompt): call it on the
// blocking pool. A stop token ends a pkexec still waiting at its prompt.
//
// Failures (ovik::Error): ElevationCancelled ("cancelled") when the user dismissed the prompt
// (pkexec's 126); kElevationRefusedText when polkit refused, or no agent could ask (127);
// kNoElevationProgramText when pkexec is not installed; ElevatedProgramFailed ("{program} exited
// with code {code}") when the program ran and failed ({program} as passed, 128 + the signal for
// a killed one); "Couldn't find {program} in the system's folders." for a program not named by
// its full path (what system_program answers for one it did not find).
//
// pkexec runs with --disable-internal-agent: with no agent in the session it answers 127
// rather than asking for the password on whatever terminal started the program.
//
// pkexec's 126 and 127 are its own answers, so a step that runs a shell script as root goes
// through run_elevated_script, whose script never ends with either (below).
#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "platform/child_launch.hpp"

namespace ovik::platform {

inline constexpr const char* kElevationCancelledText = "cancelled";
inline constexpr const char* kElevationRefusedText =
    "You are not allowed to make this change, or no authentication agent is running to ask for the password.";
inline constexpr const char* kNoElevationProgramText = "Couldn't find pkexec, the system's permission prompt.";

class ElevationCancelled : public Error {
public:
    ElevationCancelled() : Error(kElevationCancelledText) {}
};

// The program ran as root and ended with a code other than 0 (a caller's script may give one a
// meaning of its own).
class ElevatedProgramFailed : public Error {
public:
    ElevatedProgramFailed(const std::string& program, int code)
        : Error(program + " exited with code " + std::to_string(code)), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

// The prompt program: "/usr/bin/pkexec" unless set (tests point it at a stand-in).
std::filesystem::path elevation_program();
void elevation_program_set(std::filesystem::path path);

// The full path of a system program, found in the system's own folders (/usr/sbin, /usr/bin,
// /sbin, /bin), never on the caller's PATH, which a process of the user's may have changed; the
// bare name when none holds it. Tests put their stand-ins' folder first.
std::filesystem::path system_program(const std::string& name);
void system_program_dirs_set(std::vector<std::filesystem::path> dirs);
const std::vector<std::filesystem::path>& system_program_default_dirs();
// system_program for a program a step cannot do without (one a root script runs, say): fails
// with "Couldn't find {name} in the system's folders." when none of them holds it.
std::string required_system_program(const std::string& name);

// Runs `program` (a full path: pkexec would look a bare name up on the caller's PATH, which a
// process of the user's may have changed) with `args` as root; standard input `input` (a
// descriptor of this process: pkexec hands on 0, 1 and 2 only, so a file root is to read goes
// there, opened and checked by the caller), /dev/null unless given; standard output on
// /dev/null, standard error the application's own.
void run_elevated(const std::string& program, const std::vector<std::string>& args, std::stop_token stop = {},
                  int input = kChildDevNull);

// What a root script ends with instead of 126 or 127.
inline constexpr int kScriptExitInsteadOfPkexecs = 125;

// Runs `script` as root with the system's sh ("sh -c {script} sh {args...}": the arguments are
// $1, $2, ..., never part of the script's text), as run_elevated does. The script runs in a
// subshell whose end is mapped: 126 or 127 (its own exit, or that of the last program it ran:
// the shell's codes for a program it could not execute or find) becomes
// kScriptExitInsteadOfPkexecs, so only pkexec itself can answer "cancelled" or not authorised;
// every other code reaches the caller as ElevatedProgramFailed with the shell as the program.
// A script gives its own refusals codes below 125 (and not 1 or 2, which its programs and the
// shell use).
void run_elevated_script(const std::string& script, const std::vector<std::string>& args, std::stop_token stop = {},
                         int input = kChildDevNull);

}  // namespace ovik::platform
