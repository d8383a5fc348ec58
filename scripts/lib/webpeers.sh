# Real web peers for tests: nginx as a front (TLS, redirects, gzip) and squid as
# a proxy with Basic authentication, each in a folder of its own on loopback
# ports. Source this file, then:
#   start_nginx DIR WRITE_CONF NPORTS   # picks NPORTS free ports into PEER_PORTS, runs
#                                       # WRITE_CONF DIR (which prints the http{} body,
#                                       # using "${PEER_PORTS[i]}") and starts nginx
#   stop_nginx                          # safe to call twice
#   start_squid HOSTS USER PASSWORD     # squid, resolving the names of HOSTS (an /etc/hosts
#                                       # text) itself, on two free ports: SQUID_PORT lets
#                                       # only USER:PASSWORD through, SQUID_OPEN_PORT anyone;
#                                       # SQUID_DIR/access.log logs
#                                       # "METHOD URL status auth=AUTHORIZATION"
#   stop_squid                          # removes SQUID_DIR too; safe to call twice
# Both start in well under a second; a port taken meanwhile is tried again.

# Whether something listens on the loopback port.
port_taken() {
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# Sets PEER_PORTS to $1 distinct free ports, below the range the kernel hands out
# for port 0: a server of another test started there meanwhile would otherwise
# answer in the peer's place, its port looking like the peer's.
pick_free_ports() {
    PEER_PORTS=()
    local p first=10000 low high span
    read -r low high </proc/sys/net/ipv4/ip_local_port_range
    span=$((low - first))
    # A kernel handing out nearly every port: the ports above its range, then.
    [ "$span" -ge 1000 ] || first=$((high + 1)) span=$((65535 - high))
    [ "$span" -ge 100 ] || { echo "webpeers: no ports outside $low-$high" >&2; return 1; }
    while [ ${#PEER_PORTS[@]} -lt "$1" ]; do
        p=$((first + RANDOM % span))
        case " ${PEER_PORTS[*]} " in *" $p "*) continue ;; esac
        port_taken "$p" || PEER_PORTS+=("$p")
    done
}

# Waits until the command given succeeds, or pid has died (status 1).
await_alive() {
    local pid=$1 i
    shift
    for i in $(seq 200); do
        kill -0 "$pid" 2>/dev/null || return 1
        "$@" && return 0
        sleep 0.025
    done
    return 1
}

# Whether something listens on every port given.
all_ports_taken() {
    local p
    for p in "$@"; do port_taken "$p" || return 1; done
}

start_nginx() {
    local dir=$1 write_conf=$2 nports=$3 try
    mkdir -p "$dir"
    for try in 1 2 3 4 5; do
        pick_free_ports "$nports"
        {
            echo "worker_processes 1;"
            echo "pid $dir/nginx.pid;"
            # As root the workers would become nobody, who cannot read the test's folder.
            [ "$(id -u)" = 0 ] && echo "user root root;"
            echo "events { worker_connections 256; }"
            echo "http {"
            echo "  client_body_temp_path $dir/body; proxy_temp_path $dir/proxy; fastcgi_temp_path $dir/fastcgi;"
            echo "  uwsgi_temp_path $dir/uwsgi; scgi_temp_path $dir/scgi;"
            echo "  client_max_body_size 0;"
            echo '  log_format auth "$server_port $request_method $request_uri auth=$http_authorization";'
            echo "  access_log $dir/access.log auth;"
            "$write_conf" "$dir"
            echo "}"
        } >"$dir/nginx.conf"
        rm -f "$dir/nginx.pid"
        nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" -g "daemon off;" &
        NGINX_PID=$!
        # nginx writes its pid file only once it listens on every port; that a port
        # answers proves nothing, as it may be another program's.
        await_alive "$NGINX_PID" test -s "$dir/nginx.pid" && return 0
        stop_nginx
    done
    echo "nginx did not start:" >&2
    cat "$dir/error.log" >&2
    return 1
}

stop_nginx() {
    if [ -n "${NGINX_PID:-}" ]; then
        kill -TERM "$NGINX_PID" 2>/dev/null || true
        wait "$NGINX_PID" 2>/dev/null || true
        NGINX_PID=
    fi
}

start_squid() {
    local hosts=$1 user=$2 password=$3 try dir
    # A folder of its own: as root, squid works as its own user, who must be able to
    # reach it and write the logs there.
    SQUID_DIR=$(mktemp -d)
    dir=$SQUID_DIR
    chmod 755 "$dir"
    printf '%s\n' "$hosts" >"$dir/hosts"
    printf '%s:%s\n' "$user" "$(openssl passwd -apr1 "$password")" >"$dir/passwd"
    : >"$dir/access.log"
    : >"$dir/cache.log"
    chmod 644 "$dir/hosts" "$dir/passwd"
    chmod 666 "$dir/access.log" "$dir/cache.log"
    for try in 1 2 3 4 5; do
        pick_free_ports 2
        SQUID_PORT=${PEER_PORTS[0]} SQUID_OPEN_PORT=${PEER_PORTS[1]}
        cat >"$dir/squid.conf" <<EOF
http_port 127.0.0.1:$SQUID_PORT
http_port 127.0.0.1:$SQUID_OPEN_PORT name=open
pid_filename none
cache_log $dir/cache.log
logformat auth %rm %ru %>Hs auth=%{Authorization}>h
access_log stdio:$dir/access.log auth
cache deny all
hosts_file $dir/hosts
# Names only the hosts file knows: no outside resolver is asked.
dns_nameservers 127.0.0.1
auth_param basic program /usr/lib/squid/basic_ncsa_auth $dir/passwd
auth_param basic realm reelbox-test
acl open myportname open
http_access allow open
acl authenticated proxy_auth REQUIRED
http_access allow authenticated
http_access deny all
EOF
        # A service name of its own: squid names its shared memory after it, and
        # several may run at once.
        SQUID_NAME=reelboxtest$$x$RANDOM
        squid -N -n "$SQUID_NAME" -f "$dir/squid.conf" >>"$dir/cache.log" 2>&1 &
        SQUID_PID=$!
        await_alive "$SQUID_PID" all_ports_taken "$SQUID_PORT" "$SQUID_OPEN_PORT" && return 0
        stop_squid_process
    done
    echo "squid did not start:" >&2
    cat "$dir/cache.log" >&2
    stop_squid
    return 1
}

# Killed, as its graceful stop takes seconds; what it leaves is its shared memory,
# removed here. Its helper ends when its input closes.
stop_squid_process() {
    if [ -n "${SQUID_PID:-}" ]; then
        kill -KILL "$SQUID_PID" 2>/dev/null || true
        wait "$SQUID_PID" 2>/dev/null || true
        rm -f /dev/shm/"$SQUID_NAME"-*
        SQUID_PID=
    fi
}

stop_squid() {
    stop_squid_process
    if [ -n "${SQUID_DIR:-}" ]; then
        rm -rf "$SQUID_DIR"
        SQUID_DIR=
    fi
}
