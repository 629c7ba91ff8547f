// The file layer's errors: which side of an operation failed, and a sentence
// in the manner of the platform's file errors that names the file that did.
#pragma once

#include <string>

#include "platform/error/Error.h"

namespace platform::fs {

enum class FileOperation { ReadSource, WriteDestination, CreateDirectory, CreateFile, Write, Remove, Read, List, Move };

// A name in the platform's curly quotes.
std::string quoted(const std::string& s);
// The sentence for errno `code` of `op` on `path`.
std::string describeFileError(int code, FileOperation op, const std::string& path);
// The sentence for a FIFO, socket or device where a regular file was wanted.
std::string describeNotRegularFile(const std::string& path);
// Fills *error (when given) and answers false.
bool failFileOperation(Error* error, int code, FileOperation op, const std::string& path);

}  // namespace platform::fs
