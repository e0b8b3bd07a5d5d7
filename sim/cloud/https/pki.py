"""Local test PKI of the cloud double: a CA and server certificates, made at the first start and
kept in the double's folder after that, so that a gateway that trusts the CA reconnects to a
restarted double. A rotation (make_pki(..., rotate=True)) makes a new CA on purpose.

Besides the good server certificate (SAN DNS:localhost, signed by the CA) it makes the
variants the device must refuse: one signed by another CA, one for another host name and
one that has expired.
"""
import datetime
import os
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "files"))
import owner_saves  # noqa: E402


def _name(cn):
    return x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Cloud double"),
                      x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def _ca(cn):
    key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.utcnow()
    cert = (x509.CertificateBuilder()
            .subject_name(_name(cn)).issuer_name(_name(cn))
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=3650))
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                         content_commitment=False, key_encipherment=False,
                                         data_encipherment=False, key_agreement=False,
                                         encipher_only=False, decipher_only=False), critical=True)
            .sign(key, hashes.SHA256()))
    return key, cert


def _leaf(ca_key, ca_cert, names, days_from=-1, days_to=365):
    key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.utcnow()
    cert = (x509.CertificateBuilder()
            .subject_name(_name(names[0])).issuer_name(ca_cert.subject)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now + datetime.timedelta(days=days_from))
            .not_valid_after(now + datetime.timedelta(days=days_to))
            .add_extension(x509.SubjectAlternativeName([x509.DNSName(n) for n in names]), critical=False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .sign(ca_key, hashes.SHA256()))
    return key, cert


def _write(path, data, mode=0o644):
    # Created with its final mode (a private key is never, even for a moment, others' to open).
    owner_saves.write_file(path, data, mode)


def _write_pair(d, stem, key, cert, chain=()):
    pem = cert.public_bytes(serialization.Encoding.PEM)
    for c in chain:
        pem += c.public_bytes(serialization.Encoding.PEM)
    _write(os.path.join(d, stem + ".pem"), pem)
    _write(os.path.join(d, stem + ".key"),
           key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption()), 0o600)
    return os.path.join(d, stem + ".pem"), os.path.join(d, stem + ".key")


def _load_pair(d, stem, say=None):
    """The key and certificate kept under d, or None when either is missing or unreadable, or the
    key is not the owner's alone (a link, another user's, or others may read it: it may have been
    read, or be someone else's choosing, and a new one replaces it, saying so)."""
    f = owner_saves.open_kept(os.path.join(d, stem + ".key"), say, "a new key")
    if f is None:
        return None
    try:
        with f:
            key = serialization.load_pem_private_key(f.read(), None)
        with open(os.path.join(d, stem + ".pem"), "rb") as f:
            cert = x509.load_pem_x509_certificate(f.read())
    except (OSError, ValueError):
        return None
    return key, cert


def _names(cert):
    try:
        return sorted(cert.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
                      .get_values_for_type(x509.DNSName))
    except x509.ExtensionNotFound:
        return []


def _kept_leaf(d, stem, issuer, names, expired=False, say=None):
    """A kept server certificate when it still fits: same issuer key, same names, and valid (or,
    for the expired variant, expired)."""
    pair = _load_pair(d, stem, say)
    if not pair:
        return None
    key, cert = pair
    now = datetime.datetime.utcnow()
    try:
        issuer.public_key().verify(cert.signature, cert.tbs_certificate_bytes,
                                   ec.ECDSA(cert.signature_hash_algorithm))
    except Exception:  # noqa: BLE001 - any failure means another issuer
        return None
    fresh = cert.not_valid_before <= now and now + datetime.timedelta(days=30) < cert.not_valid_after
    if _names(cert) != sorted(names) or fresh == expired:
        return None
    return os.path.join(d, stem + ".pem"), os.path.join(d, stem + ".key")


def _ca_kept(d, stem, cn, say=None):
    pair = _load_pair(d, stem, say)
    if pair and pair[1].not_valid_after > datetime.datetime.utcnow() + datetime.timedelta(days=30):
        return pair
    return _ca(cn)


def _leaf_pair(d, stem, ca_key, ca_cert, names, say=None, **validity):
    kept = _kept_leaf(d, stem, ca_cert, names, expired="days_to" in validity, say=say)
    if kept:
        return kept
    k, c = _leaf(ca_key, ca_cert, list(names), **validity)
    return _write_pair(d, stem, k, c)


def rotate(d):
    """Removes the kept CA and every certificate it signed: the next make_pki makes new ones."""
    for name in os.listdir(d) if os.path.isdir(d) else []:
        if name.endswith((".pem", ".key", ".der")):
            os.remove(os.path.join(d, name))


def make_pki(d, hosts=("localhost",), rotate_ca=False, say=None):
    """The CA and every server certificate under d, kept from an earlier start where they still
    fit (a new CA only at the first start, with rotate_ca, or where the kept CA key is not the
    owner's alone: `say`, a function of one line, is told so); returns their paths. d is checked
    as the double's folder is (owner_saves.own_folder; FolderError)."""
    d, _ = owner_saves.own_folder(d)
    if rotate_ca:
        rotate(d)
    ca_key, ca_cert = _ca_kept(d, "ca", "Cloud double root CA", say)
    other_key, other_cert = _ca_kept(d, "other_ca", "Some other CA", say)
    out = {}
    _write_pair(d, "other_ca", other_key, other_cert)
    _write(os.path.join(d, "ca.pem"), ca_cert.public_bytes(serialization.Encoding.PEM))
    _write(os.path.join(d, "ca.der"), ca_cert.public_bytes(serialization.Encoding.DER))
    _write(os.path.join(d, "ca.key"), ca_key.private_bytes(serialization.Encoding.PEM,
                                                          serialization.PrivateFormat.PKCS8,
                                                          serialization.NoEncryption()), 0o600)
    out["ca_pem"] = os.path.join(d, "ca.pem")
    out["ca_der"] = os.path.join(d, "ca.der")
    out["good"] = _leaf_pair(d, "server", ca_key, ca_cert, hosts, say)
    out["wrong_ca"] = _leaf_pair(d, "server_other_ca", other_key, other_cert, hosts, say)
    out["wrong_host"] = _leaf_pair(d, "server_wrong_host", ca_key, ca_cert, ["not-the-cloud.example"], say)
    out["expired"] = _leaf_pair(d, "server_expired", ca_key, ca_cert, hosts, say, days_from=-30, days_to=-1)
    return out
