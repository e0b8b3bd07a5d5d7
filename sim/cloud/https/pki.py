"""Local test PKI of the cloud double: a CA and server certificates made at start.

Besides the good server certificate (SAN DNS:localhost, signed by the CA) it makes the
variants the device must refuse: one signed by another CA, one for another host name and
one that has expired.
"""
import datetime
import os

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID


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
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


def _write_pair(d, stem, key, cert, chain=()):
    pem = cert.public_bytes(serialization.Encoding.PEM)
    for c in chain:
        pem += c.public_bytes(serialization.Encoding.PEM)
    _write(os.path.join(d, stem + ".pem"), pem)
    _write(os.path.join(d, stem + ".key"),
           key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption()), 0o600)
    return os.path.join(d, stem + ".pem"), os.path.join(d, stem + ".key")


def make_pki(d, hosts=("localhost",)):
    """Writes the CA and every server certificate under d; returns their paths."""
    os.makedirs(d, exist_ok=True)
    ca_key, ca_cert = _ca("Cloud double root CA")
    other_key, other_cert = _ca("Some other CA")
    out = {}
    _write(os.path.join(d, "ca.pem"), ca_cert.public_bytes(serialization.Encoding.PEM))
    _write(os.path.join(d, "ca.der"), ca_cert.public_bytes(serialization.Encoding.DER))
    _write(os.path.join(d, "ca.key"), ca_key.private_bytes(serialization.Encoding.PEM,
                                                          serialization.PrivateFormat.PKCS8,
                                                          serialization.NoEncryption()), 0o600)
    out["ca_pem"] = os.path.join(d, "ca.pem")
    out["ca_der"] = os.path.join(d, "ca.der")
    k, c = _leaf(ca_key, ca_cert, list(hosts))
    out["good"] = _write_pair(d, "server", k, c)
    k, c = _leaf(other_key, other_cert, list(hosts))
    out["wrong_ca"] = _write_pair(d, "server_other_ca", k, c)
    k, c = _leaf(ca_key, ca_cert, ["not-the-cloud.example"])
    out["wrong_host"] = _write_pair(d, "server_wrong_host", k, c)
    k, c = _leaf(ca_key, ca_cert, list(hosts), days_from=-30, days_to=-1)
    out["expired"] = _write_pair(d, "server_expired", k, c)
    return out
