# ClickHouse on 127.0.0.1: HTTP on $TC_CLICKHOUSE_PORT, native on $TC_CLICKHOUSE_TCP_PORT, time
# zone UTC, data under $TC_RUN_DIR/clickhouse, from a config made here.
# shellcheck shell=bash
source "$(dirname "$0")/lib.bash"
port=${TC_CLICKHOUSE_PORT:-28123}
tcp=${TC_CLICKHOUSE_TCP_PORT:-29100}
dir=$TC_RUN_DIR/clickhouse
case "$1" in
start)
  if ! svc_running clickhouse >/dev/null; then
    svc_port_free "$port" TC_CLICKHOUSE_PORT || exit 1
    svc_port_free "$tcp" TC_CLICKHOUSE_TCP_PORT || exit 1
    mkdir -p "$dir/data" "$dir/tmp" "$dir/user_files" "$dir/format_schemas"
    cp /etc/clickhouse-server/users.xml "$dir/users.xml"
    cat >"$dir/config.xml" <<XML
<?xml version="1.0"?>
<yandex>
  <logger>
    <level>warning</level>
    <log>$dir/server.log</log>
    <errorlog>$dir/server.err.log</errorlog>
    <size>10M</size>
    <count>2</count>
  </logger>
  <http_port>$port</http_port>
  <tcp_port>$tcp</tcp_port>
  <listen_host>127.0.0.1</listen_host>
  <max_connections>256</max_connections>
  <keep_alive_timeout>3</keep_alive_timeout>
  <max_concurrent_queries>100</max_concurrent_queries>
  <uncompressed_cache_size>268435456</uncompressed_cache_size>
  <mark_cache_size>268435456</mark_cache_size>
  <path>$dir/data/</path>
  <tmp_path>$dir/tmp/</tmp_path>
  <user_files_path>$dir/user_files/</user_files_path>
  <format_schema_path>$dir/format_schemas/</format_schema_path>
  <users_config>$dir/users.xml</users_config>
  <default_profile>default</default_profile>
  <default_database>default</default_database>
  <timezone>UTC</timezone>
  <mlock_executable>false</mlock_executable>
</yandex>
XML
    TZ=UTC clickhouse-server --config-file="$dir/config.xml" >"$dir/stdout.log" 2>&1 &
    echo $! >"$TC_RUN_DIR/clickhouse.pid"
    svc_up clickhouse "$dir/stdout.log" 60 curl -sf "http://127.0.0.1:$port/ping" || exit 1
  fi
  echo "TC_CLICKHOUSE_URL=http://127.0.0.1:$port"
  echo "TC_CLICKHOUSE_TCP_PORT=$tcp"
  ;;
stop) svc_stop clickhouse ;;
status) svc_running clickhouse >/dev/null && echo "clickhouse: running on $port" || echo "clickhouse: stopped" ;;
esac
