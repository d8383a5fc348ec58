#!/usr/bin/env bash
# The browser sign-in end to end with the identity provider and the service on https.
E2E_TLS=1 exec bash "$(dirname "$0")/login_oidc.sh"
