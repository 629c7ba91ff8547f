/*
 * Turns an errno code, the kind of file operation and a path into a readable sentence, and fills
 * an Error with it. describeFileError picks its wording from the code and, for several codes, from
 * whether the operation reads, removes or writes. The item's name and its parent folder's name are
 * escaped and set in curly quotes by quoted. failFileOperation clears the Error, records the
 * operation's short name, the code and that sentence, and returns false, so callers can return its
 * result directly.
 */
#include "platform/fs/FileError.h"

#include <cerrno>
#include <cstring>

#include "platform/fs/FileManager.h"
#include "platform/text/OutsideText.h"

namespace platform::fs {

// Names in error sentences are other users' text (the files we copy lie in
// folders they write): escaped, so a name cannot add a line to a log.
std::string quoted(const std::string& s) { return "\u201C" + platform::text::escapeOutsideText(s) + "\u201D"; }

// A sentence in the manner of the platform's file errors, about `path`.
std::string describeFileError(int code, FileOperation op, const std::string& path) {
    // For "/home/a/notes.txt" the name is “notes.txt” and the folder is “a”; both are escaped
    // before use.
    const std::string name = quoted(lastPathComponent(path));
    const std::string folder = quoted(lastPathComponent(deletingLastPathComponent(path)));
    // ReadSource, Read and List take the reading wording; every other operation takes the saving
    // wording unless a case tests for Remove or WriteDestination first.
    const bool reading = op == FileOperation::ReadSource || op == FileOperation::Read || op == FileOperation::List;
    switch (code) {
        case EEXIST:
            // A copy into a folder that already holds the name is worded with the destination
            // folder rather than as a save.
            if (op == FileOperation::WriteDestination) return name + " couldn\u2019t be copied to " + folder + " because an item with the same name already exists.";
            return "The file " + name + " couldn\u2019t be saved because a file with the same name already exists.";
        case ENOENT:
            if (reading) return "The file " + name + " couldn\u2019t be opened because there is no such file.";
            if (op == FileOperation::Remove) return name + " couldn\u2019t be removed.";
            // For creates, writes and moves, a missing entry is reported as the folder above being
            // missing.
            return "The folder " + folder + " doesn\u2019t exist.";
        case EACCES:
        case EPERM:
            if (reading) return "The file " + name + " couldn\u2019t be opened because you don\u2019t have permission to view it.";
            if (op == FileOperation::Remove) return name + " couldn\u2019t be removed because you don\u2019t have permission to access it.";
            return "You don\u2019t have permission to save the file " + name + " in the folder " + folder + ".";
        case ENOSPC:
        case EDQUOT:
            return "The file " + name + " couldn\u2019t be saved because there isn\u2019t enough space.";
        case EFBIG:
            return "The file " + name + " couldn\u2019t be saved because it is too large.";
        case EROFS:
            return "The file " + name + " couldn\u2019t be saved because the volume is read only.";
        case EIO:
            if (reading) return "The file " + name + " couldn\u2019t be read because of an input/output error.";
            return "The file " + name + " couldn\u2019t be saved because of an input/output error.";
        case ENOTDIR:
            return "The file " + name + " couldn\u2019t be opened because " + folder + " is not a folder.";
        case ELOOP:
            return name + " couldn\u2019t be opened because a symbolic link lies on its path.";
        case ENAMETOOLONG:
            return "The file name " + name + " is too long.";
        case EWOULDBLOCK:
            return "The file " + name + " is in use by another process.";
        default:
            // Codes without their own sentence still carry the system's text, from strerror, in
            // parentheses.
            return "The operation on " + name + " couldn\u2019t be completed. (" + std::string(std::strerror(code)) + ")";
    }
}

std::string describeNotRegularFile(const std::string& path) {
    return quoted(lastPathComponent(path)) + " couldn\u2019t be opened because it isn\u2019t a regular file.";
}

namespace {

const char* fileOperationName(FileOperation op) {
    switch (op) {
        case FileOperation::ReadSource: return "read source";
        case FileOperation::WriteDestination: return "write destination";
        case FileOperation::CreateDirectory: return "create directory";
        case FileOperation::CreateFile: return "create file";
        case FileOperation::Write: return "write";
        case FileOperation::Remove: return "remove";
        case FileOperation::Read: return "read";
        case FileOperation::List: return "list";
        case FileOperation::Move: return "move";
    }
    // Reached only for a value outside the listed enumerators, which gets an empty operation name.
    return "";
}

}  // namespace

// Returns false whether or not an Error is given; with a null Error nothing is written.
bool failFileOperation(Error* error, int code, FileOperation op, const std::string& path) {
    if (error) {
        *error = Error{};
        // The short name, such as "create directory", goes in operation; the full sentence goes in
        // description.
        error->operation = fileOperationName(op);
        error->code = code;
        error->description = describeFileError(code, op, path);
    }
    return false;
}

}  // namespace platform::fs
