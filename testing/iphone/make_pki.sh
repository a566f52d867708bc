#!/bin/sh
# Makes a throw-away PKI for one test run in the folder given as $1, with the
# openssl command-line tool. Nothing here is ever committed.
#
#   root          the pair record's root (RSA, SHA-256)
#   host          the host identity, signed by root; key in PKCS#1 form
#   device        the phone's certificate, signed by root (pinned in the record)
#   chained       another phone certificate signed by root (accepted by chain)
#   expired       a phone certificate signed by root that expired yesterday
#   rogue_root    an unrelated root, and rogue: a phone certificate it signed
#   other         an RSA key that fits no certificate
#   host_pkcs8    the host key again in PKCS#8 form
#   ec_host       an EC host identity signed by root; key in SEC1 form
#   host_enc8/1   the host key encrypted (PKCS#8 and the old Proc-Type form)
#   sha1_*        root, host and device signed with SHA-1, as older pair records are
set -eu
dir=$1
mkdir -p "$dir"
cd "$dir"
export OPENSSL_CONF=/dev/null

ext_ca=ca.ext
printf 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\nsubjectKeyIdentifier=hash\n' >"$ext_ca"
ext_leaf=leaf.ext
printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n' >"$ext_leaf"

root() { # name digest
    openssl genrsa -traditional -out "$1.key" 2048 2>/dev/null
    openssl req -new -key "$1.key" -subj "/CN=$1" -out "$1.csr" 2>/dev/null
    openssl x509 -req -in "$1.csr" -signkey "$1.key" -"$2" -days 3650 -extfile "$ext_ca" -out "$1.pem" 2>/dev/null
}
leaf() { # name ca digest days [keytype]
    if [ "${5:-rsa}" = ec ]; then
        openssl ecparam -name prime256v1 -genkey -noout -out "$1.key" 2>/dev/null
    else
        openssl genrsa -traditional -out "$1.key" 2048 2>/dev/null
    fi
    openssl req -new -key "$1.key" -subj "/CN=$1" -out "$1.csr" 2>/dev/null
    openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -"$3" -days "$4" \
        -extfile "$ext_leaf" -out "$1.pem" 2>/dev/null
}

root root sha256
leaf host root sha256 3650
leaf device root sha256 3650
leaf chained root sha256 3650
leaf expired root sha256 -1
root rogue_root sha256
leaf rogue rogue_root sha256 3650
openssl genrsa -traditional -out other.key 2048 2>/dev/null
openssl pkcs8 -topk8 -nocrypt -in host.key -out host_pkcs8.key
leaf ec_host root sha256 3650 ec
root sha1_root sha1
leaf sha1_host sha1_root sha1 3650
leaf sha1_device sha1_root sha1 3650
# The host key under a passphrase, in both encrypted PEM forms; the library must
# skip these sections rather than ever ask for the passphrase.
openssl pkcs8 -topk8 -v2 aes256 -passout pass:standin -in host.key -out host_enc8.key
openssl rsa -aes256 -traditional -passout pass:standin -in host.key -out host_enc1.key 2>/dev/null
rm -f ./*.csr ./*.srl
echo ok
