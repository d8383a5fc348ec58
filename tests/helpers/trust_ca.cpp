// Adds a certificate authority to the current user's Root store, or takes it out
// again, as `certutil -user -addstore Root` and `-delstore` do on Windows (Wine's
// certutil is a stub):
//   trust_ca add|remove CA.pem
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <windows.h>
#include <wincrypt.h>

namespace {

int fail(const char* what) {
    std::fprintf(stderr, "trust_ca: %s (error %lu)\n", what, GetLastError());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string verb = argc == 3 ? argv[1] : "";
    if (verb != "add" && verb != "remove") {
        std::fprintf(stderr, "usage: trust_ca add|remove CA.pem\n");
        return 2;
    }
    std::ifstream in(argv[2], std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    std::string pem = std::move(text).str();
    if (pem.empty()) return fail("cannot read the certificate");
    DWORD size = 0;
    if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size,
                              nullptr, nullptr))
        return fail("no PEM certificate");
    std::string der(size, '\0');
    if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                              reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr))
        return fail("no PEM certificate");
    // The registry store under the user's Root store: Wine's system store takes a
    // certificate in, but reports deleting one that it keeps.
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
    if (!store) return fail("cannot open the user's Root store");
    const auto* bytes = reinterpret_cast<const BYTE*>(der.data());
    int status = 0;
    if (verb == "add") {
        if (!CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, bytes, size, CERT_STORE_ADD_REPLACE_EXISTING,
                                              nullptr))
            status = fail("cannot add the certificate");
    } else if (PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, bytes, size)) {
        // Deleting frees the context found; a certificate not in the store is no fault.
        if (PCCERT_CONTEXT found = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, cert, nullptr))
            if (!CertDeleteCertificateFromStore(found)) status = fail("cannot remove the certificate");
        CertFreeCertificateContext(cert);
    } else {
        status = fail("not a certificate");
    }
    CertCloseStore(store, 0);
    return status;
}
