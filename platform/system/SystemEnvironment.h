// Facts about the user, the host and the well-known folders, and the
// file-system root under which the product's absolute paths are read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/error/Error.h"
#include "platform/fs/FolderHandle.h"

namespace platform {

// The root under which every absolute path of the product is resolved:
// "" for the real root, else NRV_SYSTEM_ROOT without a trailing slash.
std::string systemRoot();

// "/Library/x" -> systemRoot() + "/Library/x". A leading "~" expands to the
// user's home and is never put under the root. Relative paths stay as they are.
std::string resolveSystemPath(const std::string& path);

// The inverse of resolveSystemPath for paths under the root; others unchanged.
std::string unresolveSystemPath(const std::string& realPath);

// The folder of the interprocess rendezvous points (named services,
// notification sockets): NRV_RUNTIME_ROOT without a trailing slash when set,
// else "/run/nerova".
std::string runtimeRoot();

// "~" and "~/x" -> $HOME, "~user/x" -> that user's home; anything else unchanged.
std::string expandTilde(const std::string& path);

// The login name of the real user (never empty: falls back to the uid).
std::string userName();
// The same, or nullopt when the user database has no name for the real user.
std::optional<std::string> loginName();
std::string homeDirectory();
// The user a process of root's runs for: the one `sudo` names (SUDO_UID,
// which sudo sets itself whatever the caller's environment held), else the
// user whose login the process belongs to (the kernel's login uid, counted
// only while the process's terminal is that user's: a session no login
// started may set itself any login uid); nullopt when the process does not
// run as root, or when neither tells (a service, root's own login).
std::optional<std::uint32_t> userBehindRoot();
// The walk to what the home holds: it starts at the home, and the home is
// taken only when it is root's, this process's user's or, as root, the home
// of the user behind root, and so is every folder the walk passes below it.
// A HOME kept by `sudo` (-E, or kept) names any home its user chooses, and
// another user's private files there (in their own home, or in their folders
// in a home of root's) would otherwise reach root's collection and report. A
// home or folder refused ends the walk with EACCES and says whose it is.
fs::PathWalk homeWalk();
// The environment for the programs this process runs: its own, but as root
// only what a command needs to run as the system would run it: the system's
// PATH, root's home as HOME, the language, locale (a name, never a path),
// time zone and terminal, the user's name, and the product's own NRV_
// settings, which this process honours itself. Whatever else reached root
// from a user (`sudo -E`, `su` without "-", a HOME kept by `sudo`) is left
// behind: it gives the programs root starts options and code of the user's
// choosing (zip takes options from ZIPOPT, "-TT" a command it runs; gzip
// reads GZIP; loaders, interpreters and shells read LD_*, GCONV_PATH,
// PYTHON*, PERL5LIB, BASH_ENV), places to write (TMPDIR) and settings from
// the user's home, through the user's links (`top` makes ~/.config/procps).
// Task starts every program with it when run as root, unless given another.
std::vector<std::string> environmentForCommands();
// Run as root, the process's own zone comes from no file of a user's choosing:
// TZDIR is dropped, and TZ when it names a file outside the system's zone
// folder (libc opens it by path whenever it reads the zone, and a user's FIFO
// there held a collection for good). Called first in main, before any thread.
void keepOwnZoneFromUsersFiles();
// The account name of a user id; nullopt when there is no such account.
std::optional<std::string> userNameForUserID(std::uint32_t uid);
// The user id of an account name; nullopt when there is no such account.
std::optional<std::uint32_t> userIDForUserName(const std::string& name);

// The host's name as the user sees it; nullopt when none can be read.
std::optional<std::string> localizedHostName();

// The operating system's name and version as far as it can be told,
// e.g. "Debian GNU/Linux 12 (bookworm)"; nullopt when unknown.
std::optional<std::string> operatingSystemVersionString();

// The per-user private temporary folder, always ending in "/": $TMPDIR when
// it is an absolute folder of this user that no group or other may write;
// else a folder "nerova-<uid>" inside $TMPDIR, else /tmp/nerova-<uid>/, else
// ~/.cache/nerova-tmp/ (each mode 0700, owner checked, made on first use).
// Every one is used only when it and every folder above it pass the trust
// rule of platform/fs/TrustedItem.h (root's or this user's, writable by no
// one else but for sticky folders such as /tmp), so a home that another
// user owns (HOME kept by sudo) is never used. A relative $TMPDIR is
// ignored. "" when no private folder can be had, with the one line that
// says why in the error's description ("no private temporary folder -> "
// and what was wrong with each place, "; " between them).
std::string temporaryDirectory(Error* why = nullptr);

std::string desktopDirectory();
std::string userLogsDirectory();  // ~/Library/Logs
std::string currentDirectoryPath();

// The process arguments as given to main (set once by the entry point).
void setProcessArguments(int argc, char** argv);
const std::vector<std::string>& processArguments();

// The path of the running executable, and its folder (where the stand-in
// tools are installed).
std::string executablePath();
std::string executableDirectory();

int processIdentifier();
std::string processName();

}  // namespace platform
