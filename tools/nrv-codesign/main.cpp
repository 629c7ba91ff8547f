// nrv-codesign: makes, checks and shows the detached signatures of executables.
//   nrv-codesign sign --identifier ID (--key KEY.pem --cert CERT.pem... | --adhoc)
//                     [--team TEAM] [--hardened] [--entitlements FILE.plist]
//                     [--requirement TEXT] [--] FILE
//   nrv-codesign verify [--requirement TEXT] [--integrity-only] [--] FILE
//   nrv-codesign display [--] FILE
//   nrv-codesign --help
// verify accepts a file only when its signature is intact, its certificate
// chain leads to an anchor of the trust policy's anchors folder, and it
// satisfies its own designated requirement (and --requirement when given).
// Platform code (a root-owned file in a system folder that no group or other
// user may write; it needs no signature file) is judged by its designated
// requirement alone; an ad hoc signature, vouched for by no authority, is
// refused. --integrity-only weakens this to "the file matches its
// signature", whoever signed it. The first line of a success says what the
// file was judged as.
// Exit status: 0 success, 1 the signature is missing, broken, not anchored or
// fails a requirement, 2 a usage error.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/process/CodeIntegrity.h"
#include "platform/codesign/CodeSignature.h"
#include "platform/value/HexString.h"
#include "platform/codesign/Requirement.h"
#include "platform/codesign/TrustPolicy.h"
#include "platform/plist/PropertyList.h"

namespace cs = platform::codesign;

namespace {

constexpr const char* kUsage =
    "usage: nrv-codesign sign --identifier ID (--key KEY --cert CERT... | --adhoc) [--team TEAM]\n"
    "                         [--hardened] [--entitlements FILE] [--requirement TEXT] [--] FILE\n"
    "       nrv-codesign verify [--requirement TEXT] [--integrity-only] [--] FILE\n"
    "       nrv-codesign display [--] FILE\n"
    "       nrv-codesign --help\n"
    "verify checks the signature, that its chain leads to a trusted anchor, and the\n"
    "file's own designated requirement. --integrity-only checks only that the file\n"
    "matches its signature, trusting ANY authority (a self-made one too) and\n"
    "skipping the designated requirement. A root-owned file in a system folder\n"
    "(/usr, /bin, /sbin, /lib) that no group or other user may write counts as\n"
    "platform code: it needs no signature file and is judged by its place.\n"
    "Exit status: 0 success, 1 the signature is missing, broken, not anchored or\n"
    "fails a requirement, 2 a usage error.\n";

// Prints the reason and the usage text to stderr and gives back 2, the usage-error exit status, so
// callers can write "return usage(...)" for every kind of bad invocation.
int usage(const char* why) {
    std::fprintf(stderr, "nrv-codesign: %s\n%s", why, kUsage);
    return 2;
}

// Only a lone help word counts as a request for help: "nrv-codesign --help FILE" has three
// arguments, so parse then treats "--help" as the command and main rejects it as unknown.
bool asksForHelp(int argc, char** argv) {
    if (argc != 2) return false;
    const std::string arg = argv[1];
    return arg == "--help" || arg == "-h" || arg == "help";
}

// What verify judged the file as, for the first line of its answer.
std::string judgedAs(const cs::SigningInformation& info) {
    // Platform code is reported before the flags are looked at, because it is judged by where it
    // lives and reads no signature file.
    if (info.isPlatformCode) {
        return "platform code: a root-owned file in a system folder that no group or other user may write; "
               "no signature file is read";
    }
    std::string text = (info.flags & cs::kCodeSignFlagAdhoc) ? "ad hoc signed code" : "signed code";
    text += ", identifier " + info.identifier;
    // Names the signer from the subject common name of the first certificate in the list; a
    // missing list or a certificate without that name leaves the signer out rather than printing
    // an empty quote.
    if (!info.certificates.empty() && info.certificates.front().subjectCN)
        text += ", signed by \"" + *info.certificates.front().subjectCN + "\"";
    return text;
}

// Holds every option for every command; main and the command functions decide which ones matter,
// so for example --hardened is simply ignored by display.
struct Arguments {
    std::string command;
    std::string file;
    std::optional<std::string> identifier, team, key, entitlements, requirement;
    std::vector<std::string> certificates;
    bool adhoc = false, hardened = false, integrityOnly = false;
};

// Takes argv[1] as the command and everything after it as options or operands in any order.
// Options may follow the file, and repeated value options keep the last value, except --cert,
// which collects each one.
std::optional<Arguments> parse(int argc, char** argv, std::string* why) {
    Arguments a;
    if (argc < 2) {
        *why = "no command";
        return std::nullopt;
    }
    a.command = argv[1];
    std::vector<std::string> operands;
    bool options = true;
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        // Consumes the next argument as the option's value even if it starts with a dash, so
        // "--team --adhoc" sets the team to "--adhoc"; it fails only when no argument is left.
        auto value = [&](std::optional<std::string>* out) {
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        // After "--" every argument is an operand, which lets a file whose name starts with a dash
        // be named.
        if (options && arg == "--") {
            options = false;
        } else if (options && arg == "--identifier") {
            // The comma expression stores the message and then returns an empty optional.
            if (!value(&a.identifier)) return *why = "--identifier needs a value", std::nullopt;
        } else if (options && arg == "--team") {
            if (!value(&a.team)) return *why = "--team needs a value", std::nullopt;
        } else if (options && arg == "--key") {
            if (!value(&a.key)) return *why = "--key needs a value", std::nullopt;
        } else if (options && arg == "--entitlements") {
            if (!value(&a.entitlements)) return *why = "--entitlements needs a value", std::nullopt;
        } else if (options && arg == "--requirement") {
            if (!value(&a.requirement)) return *why = "--requirement needs a value", std::nullopt;
        } else if (options && arg == "--cert") {
            std::optional<std::string> c;
            if (!value(&c)) return *why = "--cert needs a value", std::nullopt;
            a.certificates.push_back(*c);
        } else if (options && arg == "--adhoc") {
            a.adhoc = true;
        } else if (options && arg == "--hardened") {
            a.hardened = true;
        } else if (options && arg == "--integrity-only") {
            a.integrityOnly = true;
        } else if (options && arg.size() > 1 && arg[0] == '-') {
            *why = "unknown option " + arg;
            return std::nullopt;
        } else {
            operands.push_back(arg);
        }
    }
    // Zero files and two or more files are both refused, because each command works on exactly one
    // file.
    if (operands.size() != 1) {
        *why = "exactly one file is needed";
        return std::nullopt;
    }
    a.file = operands.front();
    return a;
}

int sign(const Arguments& a) {
    // An ad hoc signature needs no key or certificate, but every signature needs an identifier;
    // --adhoc together with --key is not refused here.
    if (!a.identifier) return usage("sign needs --identifier");
    if (!a.adhoc && (!a.key || a.certificates.empty())) return usage("sign needs --key and --cert, or --adhoc");
    cs::SignOptions o;
    o.identifier = *a.identifier;
    o.teamIdentifier = a.team;
    o.hardenedRuntime = a.hardened;
    o.adhoc = a.adhoc;
    o.designatedRequirement = a.requirement;
    // The requirement text is parsed only to reject bad syntax as a usage error before any signing
    // starts; the text itself, not the parsed form, goes into the signing options as the
    // designated requirement.
    if (a.requirement) {
        platform::Error error;
        if (!cs::Requirement::parse(*a.requirement, &error))
            return usage(("bad requirement: " + error.description).c_str());
    }
    if (a.key) o.privateKeyPath = *a.key;
    o.certificatePaths = a.certificates;
    // Entitlements that cannot be read, or that read as something other than a dictionary such as
    // an array, end with status 1, not 2, since the arguments were well formed.
    if (a.entitlements) {
        auto value = platform::plist::readFile(*a.entitlements);
        if (!value || !value->asDictionary()) {
            std::fprintf(stderr, "nrv-codesign: %s: not a property-list dictionary\n", a.entitlements->c_str());
            return 1;
        }
        o.entitlements = *value->asDictionary();
    }
    platform::Error error;
    if (!cs::signFile(a.file, o, &error)) {
        std::fprintf(stderr, "nrv-codesign: %s: %s\n", a.file.c_str(), error.description.c_str());
        return 1;
    }
    return 0;
}

// Refuses in a fixed order: first the basic validity check, which also applies --requirement when
// given, then the ad hoc signature, then the anchor, then the file's own designated requirement.
// Only when all of these pass does it print, and its first line says what the file was judged as.
int verify(const Arguments& a) {
    std::optional<cs::Requirement> requirement;
    if (a.requirement) {
        platform::Error why;
        requirement = cs::Requirement::parse(*a.requirement, &why);
        if (!requirement) return usage(("bad requirement: " + why.description).c_str());
    }
    auto refuse = [&](const std::string& why) {
        std::fprintf(stderr, "%s: %s\n", a.file.c_str(), why.c_str());
        return 1;
    };
    platform::Error error;
    auto code = cs::StaticCode::createWithPath(a.file, &error);
    // One failed check, whether the file cannot be opened or its signature does not hold, gives a
    // single refusal with the error text and its numeric status.
    if (!code || !code->checkValidity(requirement ? &*requirement : nullptr, &error)) {
        return refuse(error.description + " (" + std::to_string(error.status) + ")");
    }
    const auto& info = code->signingInformation();
    if (!a.integrityOnly) {
        // The ad hoc test comes before the anchor test, so an ad hoc file gets the message that
        // points to --integrity-only rather than a complaint about its chain.
        if (info.flags & cs::kCodeSignFlagAdhoc) {
            return refuse("ad hoc signature: no authority vouches for it (--integrity-only accepts it)");
        }
        // Platform code has no certificate chain to follow, so it skips the anchor test and goes
        // straight to its designated requirement.
        if (!info.isPlatformCode && !code->facts().anchorTrusted) {
            return refuse("the certificate chain does not lead to a trusted anchor in " +
                          cs::TrustPolicy::current().anchorsFolder + " (--integrity-only accepts any authority)");
        }
        platform::Error why;
        // The designated requirement is read from the signature itself and checked as a second
        // validity pass, so a file must satisfy what it claims about itself.
        auto designated = cs::Requirement::parse(info.designatedRequirement, &why);
        if (!designated) return refuse("its designated requirement cannot be read: " + why.description);
        if (!code->checkValidity(&*designated, &error)) {
            return refuse("does not satisfy its designated requirement: " + info.designatedRequirement);
        }
    }
    std::printf("%s: judged as %s\n", a.file.c_str(), judgedAs(info).c_str());
    std::printf("%s: valid on disk\n", a.file.c_str());
    // Exactly one of these two lines is printed, so a reader of the output can tell which checks
    // were skipped.
    if (a.integrityOnly) {
        std::printf("%s: integrity only; the authority and the designated requirement were not checked\n",
                    a.file.c_str());
    } else {
        std::printf("%s: satisfies its designated requirement\n", a.file.c_str());
    }
    // Printed only when --requirement was given; the earlier check at createWithPath and
    // checkValidity already refused a file that failed it.
    if (requirement) std::printf("%s: satisfies its requirement\n", a.file.c_str());
    return 0;
}

// Prints the signature's fields one per line. An unsigned file stops after the Executable line
// with status 1, and a signed file ends with the result of a validity check that uses no
// requirement.
int display(const Arguments& a) {
    platform::Error error;
    auto code = cs::StaticCode::createWithPath(a.file, &error);
    if (!code) {
        std::fprintf(stderr, "%s: %s\n", a.file.c_str(), error.description.c_str());
        return 1;
    }
    const auto& info = code->signingInformation();
    std::printf("Executable=%s\n", info.path.c_str());
    // Everything after this point reads signature fields, so it is reached only by signed files.
    if (!info.isSigned) {
        std::printf("code object is not signed at all\n");
        return 1;
    }
    std::printf("Identifier=%s\n", info.identifier.c_str());
    std::printf("TeamIdentifier=%s\n", info.teamIdentifier.empty() ? "not set" : info.teamIdentifier.c_str());
    // The flags are printed as a hex number followed by a word for each known bit that is set, and
    // "platform" is added from the platform-code test rather than from a flag bit.
    std::printf("Flags=0x%x%s%s%s\n", info.flags, info.flags & cs::kCodeSignFlagAdhoc ? " adhoc" : "",
                info.flags & cs::kCodeSignFlagRuntime ? " runtime" : "", info.isPlatformCode ? " platform" : "");
    std::printf("CDHash=%s\n", platform::lowercaseHex(info.cdhash).c_str());
    for (const auto& cert : info.certificates) {
        std::printf("Authority=%s\n", cert.subjectCN.value_or("").c_str());
    }
    std::printf("designated => %s\n", info.designatedRequirement.c_str());
    for (std::size_t i = 0; i < info.entitlements.size(); ++i) {
        const NRVValue& v = info.entitlements.valueAt(i);
        // Booleans print as true or false and strings as themselves; any other kind of value, such
        // as a dictionary or array, prints as "<value>".
        std::string text = v.asBool() ? (*v.asBool() ? "true" : "false") : v.asString() ? *v.asString() : "<value>";
        std::printf("Entitlement %s=%s\n", info.entitlements.keyAt(i).c_str(), text.c_str());
    }
    bool valid = code->checkValidity(nullptr, &error);
    std::printf("Validity=%s\n", valid ? "valid" : error.description.c_str());
    return valid ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything else: no one may attach to a signed program or
    // write its memory once it runs.
    platform::process::markNotDumpable();
    if (asksForHelp(argc, argv)) {
        std::fputs(kUsage, stdout);
        // Help goes to stdout and exits 0 only if the flush succeeds, so a failed write, such as
        // to a closed pipe, ends with status 1.
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    std::string why;
    auto a = parse(argc, argv, &why);
    if (!a) return usage(why.c_str());
    // Checked before dispatch so that sign and display never quietly ignore a flag that loosens
    // verification.
    if (a->integrityOnly && a->command != "verify") return usage("--integrity-only belongs to verify");
    if (a->command == "sign") return sign(*a);
    if (a->command == "verify") return verify(*a);
    if (a->command == "display") return display(*a);
    return usage(("unknown command " + a->command).c_str());
}
