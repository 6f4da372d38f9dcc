"""Throwaway certificates for the test relay's wss mode, made at test time.

`make_tls(directory, mode)` writes, into a directory the caller owns:

  ca.pem          the CA that clients are told to trust (SSL_CERT_FILE)
  server.pem      the certificate chain the relay presents
  server-key.pem  its private key

and returns a `TlsFiles` with their paths, an `ssl.SSLContext` for the server
and the SHA-256 of the server key's SubjectPublicKeyInfo in base64 (what
Chromium's --ignore-certificate-errors-spki-list takes).

Modes:
  trusted     server certificate for 127.0.0.1, ::1 and localhost, signed by ca.pem
  other-ca    the same names, but signed by a second CA that nobody trusts
  wrong-name  signed by ca.pem, but for the name "wrong.invalid" only
  expired     signed by ca.pem, right names, validity ended yesterday

Keys are ECDSA P-256: fast to make, and accepted by OpenSSL and Chromium.
"""

import base64
import datetime
import hashlib
import ipaddress
import os
import ssl
from dataclasses import dataclass

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

MODES = ("trusted", "other-ca", "wrong-name", "expired")
LOCAL_NAMES = ["localhost", "127.0.0.1", "::1"]


@dataclass
class TlsFiles:
    mode: str
    ca_file: str
    cert_file: str
    key_file: str
    spki_sha256: str
    context: ssl.SSLContext


def _name(common_name):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])


def _ca(common_name, now):
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder()
            .subject_name(_name(common_name)).issuer_name(_name(common_name))
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                         content_commitment=False, key_encipherment=False,
                                         data_encipherment=False, key_agreement=False,
                                         encipher_only=False, decipher_only=False), critical=True)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
            .sign(key, hashes.SHA256()))
    return key, cert


def _alt_names(names):
    out = []
    for n in names:
        try:
            out.append(x509.IPAddress(ipaddress.ip_address(n)))
        except ValueError:
            out.append(x509.DNSName(n))
    return x509.SubjectAlternativeName(out)


def _leaf(ca_key, ca_cert, names, not_before, not_after):
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder()
            .subject_name(_name(names[0])).issuer_name(ca_cert.subject)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(not_before).not_valid_after(not_after)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(_alt_names(names), critical=False)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()),
                           critical=False)
            .sign(ca_key, hashes.SHA256()))
    return key, cert


def _pem(cert):
    return cert.public_bytes(serialization.Encoding.PEM)


def _write(path, data):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(data)


def make_tls(directory, mode="trusted"):
    if mode not in MODES:
        raise ValueError(f"unknown TLS mode {mode!r}; one of {', '.join(MODES)}")
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    ca_key, ca_cert = _ca("Velorin test relay CA", now)
    signer_key, signer_cert = ca_key, ca_cert
    names = LOCAL_NAMES
    not_before, not_after = now - datetime.timedelta(hours=1), now + datetime.timedelta(days=7)
    if mode == "other-ca":
        signer_key, signer_cert = _ca("Somebody else's CA", now)
    elif mode == "wrong-name":
        names = ["wrong.invalid"]
    elif mode == "expired":
        not_before, not_after = now - datetime.timedelta(days=10), now - datetime.timedelta(days=1)
    key, cert = _leaf(signer_key, signer_cert, names, not_before, not_after)

    ca_file = os.path.join(directory, "ca.pem")
    cert_file = os.path.join(directory, "server.pem")
    key_file = os.path.join(directory, "server-key.pem")
    _write(ca_file, _pem(ca_cert))
    chain = _pem(cert) + (_pem(signer_cert) if signer_cert is not ca_cert else b"")
    _write(cert_file, chain)
    _write(key_file, key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                       serialization.NoEncryption()))

    spki = key.public_key().public_bytes(serialization.Encoding.DER,
                                         serialization.PublicFormat.SubjectPublicKeyInfo)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert_file, key_file)
    return TlsFiles(mode, ca_file, cert_file, key_file,
                    base64.b64encode(hashlib.sha256(spki).digest()).decode(), context)


def client_context(ca_file):
    """A client context that trusts only `ca_file` and checks host names, as the host's client does."""
    ctx = ssl.create_default_context(cafile=ca_file)
    ctx.check_hostname = True
    ctx.verify_mode = ssl.CERT_REQUIRED
    return ctx
