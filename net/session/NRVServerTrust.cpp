/*
 * Checks a server's certificate chain, leaf first, for the TLS server purpose and a host name or
 * address using OpenSSL. Trust objects are built from certificate objects, an X509 stack, a
 * verifying store context or DER blobs; any missing or undecodable certificate, or an empty chain,
 * yields nullptr. evaluate builds a new store for each call: caller anchors, system roots or both,
 * depending on whether anchors were set and whether they alone count. It then verifies the chain,
 * refuses wildcard names that cover a public suffix, and records the failure reason.
 * evaluateAgainstSystemAnchors wraps the whole sequence for a raw chain, using the same failure
 * texts as the stock challenge handler.
 */
#include "net/session/NRVServerTrust.h"

#include "platform/net/HostName.h"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <string_view>

namespace {

struct StoreFree {
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
    void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
struct StackFree {
    // sk_X509_free frees only the stack, not the certificates in it, which stay owned by chain_.
    void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};

void addAll(X509_STORE* store, const NRVCertificateArray& anchors) {
    if (!anchors) return;
    for (const auto& anchor : *anchors)
        if (anchor) X509_STORE_add_cert(store, anchor->x509());  // a duplicate is harmless
}

}  // namespace

// NRVCertificate::createWithX509 takes a reference of its own.

NRVServerTrustRef NRVServerTrust::create(std::vector<NRVCertificateRef> chain, std::string host) {
    // A trust needs a leaf at index 0, and every entry must be present, because evaluate
    // dereferences each one.
    if (chain.empty()) return nullptr;
    for (const auto& c : chain)
        if (!c) return nullptr;
    return NRVServerTrustRef(new NRVServerTrust(std::move(chain), std::move(host)));
}

NRVServerTrustRef NRVServerTrust::createWithX509Chain(const STACK_OF(X509) * chain, std::string host) {
    if (!chain) return nullptr;
    std::vector<NRVCertificateRef> certs;
    for (int i = 0; i < sk_X509_num(chain); ++i) {
        X509* x = sk_X509_value(chain, i);
        if (!x) return nullptr;
        certs.push_back(NRVCertificate::createWithX509(x));
    }
    return create(std::move(certs), std::move(host));
}

NRVServerTrustRef NRVServerTrust::createWithStoreContext(X509_STORE_CTX* context, std::string host) {
    if (!context) return nullptr;
    X509* leaf = X509_STORE_CTX_get0_cert(context);
    if (!leaf) return nullptr;
    std::vector<NRVCertificateRef> certs;
    certs.push_back(NRVCertificate::createWithX509(leaf));
    // Certificates keep the peer's order after the leaf; only exact copies of the leaf are
    // skipped.
    if (STACK_OF(X509)* others = X509_STORE_CTX_get0_untrusted(context)) {
        for (int i = 0; i < sk_X509_num(others); ++i) {
            X509* x = sk_X509_value(others, i);
            if (!x || X509_cmp(x, leaf) == 0) continue;  // some peers send their leaf twice
            certs.push_back(NRVCertificate::createWithX509(x));
        }
    }
    return create(std::move(certs), std::move(host));
}

NRVServerTrustRef NRVServerTrust::createWithDERChain(const std::vector<NRVData>& chain, std::string host) {
    std::vector<NRVCertificateRef> certs;
    for (const auto& der : chain) {
        NRVCertificateRef c = NRVCertificate::createWithData(der);
        if (!c) return nullptr;
        certs.push_back(std::move(c));
    }
    return create(std::move(certs), std::move(host));
}

void NRVServerTrust::setAnchorCertificates(NRVCertificateArray anchors) {
    anchors_ = std::move(anchors);
    // The flag separates "set to nothing" from "never set": with anchors-only on, a null or empty
    // set leaves the store without anchors, and every chain then fails.
    anchorsSet_ = true;
}

namespace {

bool sameName(std::string_view a, std::string_view b) {
    if (!a.empty() && a.back() == '.') a.remove_suffix(1);
    if (!b.empty() && b.back() == '.') b.remove_suffix(1);
    // One trailing dot is ignored and case is folded for ASCII, so "A.B." names the same host as
    // "a.b".
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Whether a DNS name of the leaf other than a public suffix's wildcard names
// `host`: OpenSSL reports the first name that matched, and a certificate may
// carry the exact name after such a wildcard.
bool matchedWithoutSuffixWildcard(X509* leaf, const std::string& host) {
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr));
    if (!names) return false;
    // For "a.b.c" the parent is "b.c"; a host without a dot has no parent, so no wildcard entry
    // can match it.
    const std::string_view parent = host.find('.') == std::string::npos
                                        ? std::string_view()
                                        : std::string_view(host).substr(host.find('.') + 1);
    bool found = false;
    for (int i = 0; i < sk_GENERAL_NAME_num(names) && !found; ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        if (name->type != GEN_DNS) continue;
        const std::string_view text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                                    static_cast<std::size_t>(ASN1_STRING_length(name->d.dNSName)));
        if (text.rfind("*.", 0) != 0) {
            found = sameName(text, host);
        } else {
            // "*.b.c" stands for one label only, so it matches "a.b.c" through the parent, and
            // only when "b.c" is not a public suffix.
            found = !parent.empty() && sameName(text.substr(2), parent) && !platform::net::isPublicSuffix(text.substr(2));
        }
    }
    GENERAL_NAMES_free(names);
    return found;
}

}  // namespace

NRVTrustResult NRVServerTrust::evaluate(std::string* failureReason) {
    auto fail = [&](NRVTrustResult result, std::string reason) {
        lastFailureReason_ = reason;
        if (failureReason) *failureReason = std::move(reason);
        return result;
    };
    std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
    std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
    if (!store || !ctx || !untrusted) return fail(NRVTrustResult::kOtherError, "out of memory");

    // Anchors set and anchors-only on: the caller's anchors alone. Set but not exclusive: both
    // sets. Never set: the system roots alone.
    if (anchorsSet_) addAll(store.get(), anchors_);
    if (!anchorsSet_ || !anchorsOnly_) addAll(store.get(), NRVSystemKeychain::rootCAs());

    for (std::size_t i = 1; i < chain_.size(); ++i) sk_X509_push(untrusted.get(), chain_[i]->x509());
    if (X509_STORE_CTX_init(ctx.get(), store.get(), chain_.front()->x509(), untrusted.get()) != 1)
        return fail(NRVTrustResult::kOtherError, "could not set up the chain check");
    X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    // Keys and signatures weaker than this level fail the check.
    X509_VERIFY_PARAM_set_auth_level(param, kMinimumSecurityLevel);
    if (!host_.empty()) {
        // An address literal is matched against the address entries, a name
        // against the DNS names; the subject's common name never counts.
        std::string bare = host_;
        // "[::1]" becomes "::1", which set1_ip_asc accepts as an address literal.
        if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
        if (X509_VERIFY_PARAM_set1_ip_asc(param, bare.c_str()) != 1) {
            X509_VERIFY_PARAM_set_hostflags(param,
                                            X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
            if (X509_VERIFY_PARAM_set1_host(param, bare.data(), bare.size()) != 1)
                return fail(NRVTrustResult::kRecoverableTrustFailure, "the host name cannot be checked");
        }
    }
    int ok = X509_verify_cert(ctx.get());
    // Clears OpenSSL's error queue for this thread, so a failure here is not reported by a later,
    // unrelated OpenSSL call.
    ERR_clear_error();
    // OpenSSL refuses "*.com" but not "*.co.uk": a wildcard is trusted only
    // where a single owner holds the domain it stands in, never for a
    // public suffix under which anyone may register a name.
    const char* matched = ok == 1 ? X509_VERIFY_PARAM_get0_peername(param) : nullptr;
    if (matched && std::string_view(matched).rfind("*.", 0) == 0 &&
        platform::net::isPublicSuffix(std::string_view(matched).substr(2)) &&
        !matchedWithoutSuffixWildcard(chain_.front()->x509(), host_)) {
        return fail(NRVTrustResult::kRecoverableTrustFailure,
                    std::string("wildcard name for a public suffix (") + matched + ")");
    }
    if (ok == 1) {
        lastFailureReason_.clear();
        if (failureReason) failureReason->clear();
        return NRVTrustResult::kUnspecified;
    }
    int err = X509_STORE_CTX_get_error(ctx.get());
    // The depth says where the chain broke: 0 is the leaf, 1 the certificate that signed it, and
    // so on.
    return fail(NRVTrustResult::kRecoverableTrustFailure,
                std::string(X509_verify_cert_error_string(err)) + " (depth " +
                    std::to_string(X509_STORE_CTX_get_error_depth(ctx.get())) + ")");
}

NRVServerTrust::Evaluation NRVServerTrust::evaluateAgainstSystemAnchors(const STACK_OF(X509) * chain,
                                                                         const std::string& host) {
    Evaluation out;
    NRVServerTrustRef trust = createWithX509Chain(chain, host);
    if (!trust) {
        // These texts match stockChallengeHandler's, so both paths report the same failures.
        out.failureReason = "Could not obtain SSL transaction state";
        return out;
    }
    NRVCertificateArray anchors = NRVSystemKeychain::rootCAs();
    if (!anchors || anchors->empty()) {
        out.failureReason = "Missing verification certificate(s)";
        return out;
    }
    trust->setAnchorCertificates(std::move(anchors));
    trust->setAnchorCertificatesOnly(true);
    out.result = trust->evaluate(&out.failureReason);
    return out;
}
