// Copies files and folder trees that other users may change while they are
// copied, from folder descriptors into folder descriptors.
//
// Every entry is opened relative to the folder it was listed in, as the
// listing said it is, and never through a link: a folder swapped for a link
// after the listing is refused, not read. An entry that is gone or has
// become another kind of item by then is reported, never skipped in silence.
// What is copied is bounded: each file by the budget's file cap and the
// run's total, holes stay holes (a sparse file costs what its data costs),
// folders deeper than the depth bound are left out and reported, and a file
// that grows while it is copied ends at the cap. A part copied up to a cap
// is kept. Copies never replace anything in the destination.
//
// Names are stored as storedName() gives them, so that no unpacker can read
// a member name as a path that leaves its folder.
//
// Threading: one TreeCopy is used by one thread at a time; it calls its
// observer on that thread. Several may share one budget.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/error/Error.h"
#include "platform/fs/CopyBudget.h"
#include "platform/fs/FolderHandle.h"

namespace platform::fs {

// Why an entry, or part of it, did not come through.
enum class CopyProblem {
    Link,             // a link where an entry was listed or named: refused, never followed
    Vanished,         // listed, and gone when it was to be opened
    ChangedType,      // listed as one kind of item, another when opened
    NotRegularFile,   // a FIFO, socket or device: never opened
    ForeignFile,      // a file that neither its folder's owner nor root put there (another user's, or a hard
                      // link to root's in a folder a user owns or all may write): never copied
    TooDeep,          // a folder past the depth bound: left out with all it holds
    CutAtFileCap,     // past the file cap (when opened, or by growing while copied): its first bytes are kept
    CutAtRunCap,      // the run's total ran out at or before it: what fitted is kept
    PastEntryCap,     // the run copied as many files and folders as it may: left out
    ListingFailed,    // a folder that could not be listed (the error says why)
    Failed,           // an open, read, create or write that failed (the error says why)
};

class TreeCopy {
public:
    // Told what happened, in the order it happened. `name` is the entry's
    // own name as its folder holds it (outside text: escape it for a line).
    class Observer {
    public:
        virtual ~Observer() = default;
        // `error` is set for ListingFailed and Failed; `bytesKept` is what a
        // cut kept.
        virtual void copyProblem(const std::string& name, CopyProblem problem, const Error& error,
                                 std::uint64_t bytesKept) = 0;
        // A folder's copy ended: `entries` is what its listing held (hidden
        // items left out when asked), `whole` when every one came through.
        virtual void folderCopied(const std::string& /*name*/, std::size_t /*entries*/, bool /*whole*/) {}
    };

    struct Options {
        // Folders below the copied one: a folder at a greater depth is left out.
        int maxDepth = 64;
        // Leave out entries whose names begin with ".".
        bool skipHiddenItems = false;
        // Put in front of a name the destination holds already (a file with
        // other contents, or any folder); empty: such a copy fails.
        std::string clashPrefix;
        // The name a file inside a copied folder is stored under (before
        // storedName()); unset: its own.
        std::function<std::string(const std::string&)> fileNameInFolder;
    };

    enum class Outcome {
        Copied,   // everything came through
        Skipped,  // ".DS_Store", or the destination holds an equal file under the name
        Failed,   // not (or not wholly): the observer was told why
    };

    TreeCopy(CopyBudget& budget, Observer& observer, Options options);

    // Copies `entry`, as listed in `from`, into `to` as `name` (stored as
    // storedName(name) gives it); a folder with everything below it, into a
    // new folder.
    Outcome copyEntry(const FolderHandle& from, const FolderEntry& entry, const FolderHandle& to,
                      const std::string& name);
    // Copies what `from` holds into `to`, merging into folders that exist
    // there; `name` is `from`'s for the observer, `depth` its depth below
    // the copied folder. true when everything came through.
    bool copyContents(const FolderHandle& from, const FolderHandle& to, const std::string& name, int depth = 0);

    // The name an entry is stored under: "%" and "\\" percent-escaped ("%25",
    // "%5C"), and so is every byte that could send a terminal an escape,
    // overwrite or start a line of an unpacker's listing, or reorder what it
    // shows (C0 controls, the line feed among them, DEL, the C1 controls, the
    // bidirectional controls and the line and paragraph separators in UTF-8,
    // bytes that are not well-formed UTF-8); every other byte as it is.
    // Unpackers on some systems split member names at "\\", so
    // "x\\..\\..\\evil" would leave its folder, and `unzip -l` prints names
    // raw. Decoding "%XX" gives the original name back.
    static std::string storedName(const std::string& name);

private:
    struct Opened;
    std::optional<Opened> open(const FolderHandle& from, const FolderEntry& entry);
    Outcome copyFileEntry(const std::string& sourceName, const Opened& file, const FolderHandle& to,
                          const std::string& name);
    bool copyFile(const Opened& file, const std::string& sourceName, const FolderHandle& to, const std::string& stored);
    // Tells the observer; false.
    bool fail(const std::string& name, CopyProblem problem, const Error& error = {}, std::uint64_t kept = 0);
    Outcome failed(const std::string& name, const Error& error);

    CopyBudget& budget_;
    Observer& observer_;
    Options options_;
    std::string buffer_;  // for copies the kernel cannot make itself
};

}  // namespace platform::fs
