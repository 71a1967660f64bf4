#pragma once
// The registry of the ASN.1 object identifiers the kernel recognises
// (PKCS #1, #7 and #9, Authenticode, X.509 names and extensions, SHA-1 and
// SHA-2), kept in their encoded (BER) form.
#include <karvo/compiler.h>
#include <karvo/types.h>

enum OID {
    OID_dsa_with_sha1,              // 1.2.840.10030.4.3
    OID_dsa,                        // 1.2.840.10040.4.1
    OID_ecdsa_with_sha1,            // 1.2.840.10045.4.1
    OID_ec_public_key,              // 1.2.840.10045.2.1
    OID_rsa_encryption,             // 1.2.840.113549.1.1.1
    OID_md2_with_rsa,               // 1.2.840.113549.1.1.2
    OID_md3_with_rsa,               // 1.2.840.113549.1.1.3
    OID_md4_with_rsa,               // 1.2.840.113549.1.1.4
    OID_sha1_with_rsa,              // 1.2.840.113549.1.1.5
    OID_sha256_with_rsa,            // 1.2.840.113549.1.1.11
    OID_sha384_with_rsa,            // 1.2.840.113549.1.1.12
    OID_sha512_with_rsa,            // 1.2.840.113549.1.1.13
    OID_sha224_with_rsa,            // 1.2.840.113549.1.1.14
    OID_data,                       // 1.2.840.113549.1.7.1
    OID_signed_data,                // 1.2.840.113549.1.7.2
    OID_email_address,              // 1.2.840.113549.1.9.1
    OID_content_type,               // 1.2.840.113549.1.9.3
    OID_message_digest,             // 1.2.840.113549.1.9.4
    OID_signing_time,               // 1.2.840.113549.1.9.5
    OID_smime_capabilities,         // 1.2.840.113549.1.9.15
    OID_smime_authenticated_attrs,  // 1.2.840.113549.1.9.16.2.11
    OID_md2,                        // 1.2.840.113549.2.2
    OID_md4,                        // 1.2.840.113549.2.4
    OID_md5,                        // 1.2.840.113549.2.5
    OID_codesign_indirect_data,     // 1.3.6.1.4.1.311.2.1.4
    OID_codesign_statement_type,    // 1.3.6.1.4.1.311.2.1.11
    OID_codesign_opus_info,         // 1.3.6.1.4.1.311.2.1.12
    OID_codesign_pe_image_data,     // 1.3.6.1.4.1.311.2.1.15
    OID_codesign_individual_key_purpose, // 1.3.6.1.4.1.311.2.1.21
    OID_codesign_encrypt_key_pref,  // 1.3.6.1.4.1.311.16.4
    OID_cert_auth_info_access,      // 1.3.6.1.5.5.7.1.1
    OID_sha1,                       // 1.3.14.3.2.26
    OID_sha256,                     // 2.16.840.1.101.3.4.2.1
    OID_sha384,                     // 2.16.840.1.101.3.4.2.2
    OID_sha512,                     // 2.16.840.1.101.3.4.2.3
    OID_sha224,                     // 2.16.840.1.101.3.4.2.4
    OID_common_name,                // 2.5.4.3
    OID_surname,                    // 2.5.4.4
    OID_country_name,               // 2.5.4.6
    OID_locality,                   // 2.5.4.7
    OID_state_or_province_name,     // 2.5.4.8
    OID_organization_name,          // 2.5.4.10
    OID_organization_unit_name,     // 2.5.4.11
    OID_title,                      // 2.5.4.12
    OID_description,                // 2.5.4.13
    OID_name,                       // 2.5.4.41
    OID_given_name,                 // 2.5.4.42
    OID_initials,                   // 2.5.4.43
    OID_generational_qualifier,     // 2.5.4.44
    OID_subject_key_identifier,     // 2.5.29.14
    OID_key_usage,                  // 2.5.29.15
    OID_subject_alt_name,           // 2.5.29.17
    OID_issuer_alt_name,            // 2.5.29.18
    OID_basic_constraints,          // 2.5.29.19
    OID_crl_distribution_points,    // 2.5.29.31
    OID_cert_policies,              // 2.5.29.32
    OID_authority_key_identifier,   // 2.5.29.35
    OID_ext_key_usage,              // 2.5.29.37
    OID__NR                        // not in the registry
};
static_assert(OID__NR == 58);

struct oid_search_index {
    u8 hash;
    u8 oid; // enum OID
};

__BEGIN_DECLS
// The encodings back to back in enum order; oid_index[n] is where OID n
// starts, oid_index[OID__NR] the end.  The search table is ordered by
// hash, then encoded length, then the encoded bytes compared last to first.
extern const unsigned char oid_data[];
extern const unsigned short oid_index[OID__NR + 1];
extern const struct oid_search_index oid_search_table[OID__NR];

// The registry number of an encoded OID, or OID__NR.
enum OID look_up_OID(const void *data, size_t datasize);
// Dotted-decimal text of an encoded OID: its length, -EBADMSG for an empty
// or truncated encoding, -ENOBUFS when it does not fit in bufsize.
int sprint_oid(const void *data, size_t datasize, char *buffer, size_t bufsize);
int sprint_OID(enum OID oid, char *buffer, size_t bufsize);
__END_DECLS
