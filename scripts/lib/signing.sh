# The certificate that signs the Windows programs, and the check of their
# Authenticode signatures against it. The password of the PKCS#12 file stays
# in its file: the tools read it from there, and no script holds it in a
# variable, names it on a command line or puts it in the environment.

# signing_certificate PKCS12 PASSWORD-FILE DIR: takes the certificates out of
# PKCS12 (never its key): its own into DIR/certificate.pem, with its SHA-256
# hash in DIR/certificate.sha256, and the ones a signature's chain may lead to
# into DIR/trusted.pem (those PKCS12 holds and the system's CA certificates).
# Fails, saying why, when the password file is not one line, the password
# does not open PKCS12, or its certificate has expired or is not for code
# signing.
signing_certificate() {
    local pkcs12=$1 password_file=$2 dir=$3 usage
    # osslsigncode reads the whole file, less a final line end; openssl reads
    # its first line.
    if [ "$(tail -n +2 -- "$password_file" | wc -c)" -ne 0 ]; then
        echo "ERROR: $password_file must hold the password of $pkcs12 alone, on one line" >&2
        return 1
    fi
    mkdir -p "$dir"
    if ! pkcs12_certificates "$pkcs12" "$password_file" "$dir/certificate.pem" -clcerts ||
        ! pkcs12_certificates "$pkcs12" "$password_file" "$dir/trusted.pem"; then
        echo "ERROR: cannot read $pkcs12 with the password in $password_file: $(grep -m1 . "$dir/error")" >&2
        return 1
    fi
    if ! grep -q 'BEGIN CERTIFICATE' "$dir/certificate.pem"; then
        echo "ERROR: $pkcs12 holds no certificate for its key" >&2
        return 1
    fi
    if ! openssl x509 -in "$dir/certificate.pem" -noout -checkend 0 >/dev/null; then
        echo "ERROR: the certificate in $pkcs12 has expired: $(openssl x509 -in "$dir/certificate.pem" -noout -enddate)" >&2
        return 1
    fi
    # A certificate that names its uses must name code signing.
    usage=$(openssl x509 -in "$dir/certificate.pem" -noout -ext extendedKeyUsage 2>/dev/null | sed -n '2s/^ *//p')
    if [ -n "$usage" ] && ! grep -q 'Code Signing' <<<"$usage"; then
        echo "ERROR: the certificate in $pkcs12 is not for code signing (its uses: $usage)" >&2
        return 1
    fi
    openssl x509 -in "$dir/certificate.pem" -outform DER | sha256sum | cut -c1-64 >"$dir/certificate.sha256" || return 1
    if [ -f /etc/ssl/certs/ca-certificates.crt ]; then
        cat /etc/ssl/certs/ca-certificates.crt >>"$dir/trusted.pem"
    fi
}

# pkcs12_certificates PKCS12 PASSWORD-FILE OUT [OPTION]: the certificates of
# PKCS12 in OUT, as PEM; openssl's errors in the file error beside OUT. Files
# made with older tools' ciphers (RC2, 3DES) need OpenSSL's legacy provider.
pkcs12_certificates() {
    local pkcs12=$1 password_file=$2 out=$3 legacy
    shift 3
    for legacy in "" -legacy; do
        # The password's own line, without a carriage return left by Windows.
        sed 's/\r$//' -- "$password_file" |
            openssl pkcs12 ${legacy:+"$legacy"} -in "$pkcs12" -passin stdin -nokeys "$@" -out "$out" \
                2>"$(dirname "$out")/error" && return 0
    done
    return 1
}

# verify_signature PROGRAM DIR: whether PROGRAM carries an Authenticode
# signature made with the certificate that signing_certificate put into DIR,
# whose chain leads to a certificate of DIR/trusted.pem, and whose timestamp,
# when it has one, verifies too; if not, prints osslsigncode's reasons.
verify_signature() {
    local output status=0
    output=$(osslsigncode verify -in "$1" -CAfile "$2/trusted.pem" \
        -require-leaf-hash "sha256:$(cat "$2/certificate.sha256")" 2>&1) || status=$?
    [ $status -eq 0 ] && return 0
    printf '%s\n' "$output" | grep -i -E 'error|fail|mismatch|unsupported|no signature' | grep -v -x 'Failed' |
        sed 's/^[[:space:]]*//' | awk '!seen[$0]++' | paste -sd ';' | sed 's/;/; /g'
    return 1
}
