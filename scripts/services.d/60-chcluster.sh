# A two-replica ClickHouse cluster "tarvo" on 127.0.0.1 for the cluster tests: a ZooKeeper
# on $TC_ZK_PORT and replicas r1, r2 (HTTP $TC_CHCLUSTER_PORT and the next port, native
# and interserver ports above them), time zone UTC, data under $TC_RUN_DIR/chcluster.
# shellcheck shell=bash
source "$(dirname "$0")/lib.bash"
zk=${TC_ZK_PORT:-28181}
base=${TC_CHCLUSTER_PORT:-28300}
dir=$TC_RUN_DIR/chcluster
http1=$base http2=$((base + 1)) tcp1=$((base + 10)) tcp2=$((base + 11)) ic1=$((base + 20)) ic2=$((base + 21))
replica_config() { # name http tcp interserver
  mkdir -p "$dir/$1/data" "$dir/$1/tmp" "$dir/$1/user_files" "$dir/$1/format_schemas"
  cp /etc/clickhouse-server/users.xml "$dir/$1/users.xml"
  cat >"$dir/$1/config.xml" <<XML
<?xml version="1.0"?>
<yandex>
  <logger><level>warning</level><log>$dir/$1/server.log</log><errorlog>$dir/$1/server.err.log</errorlog></logger>
  <http_port>$2</http_port>
  <tcp_port>$3</tcp_port>
  <interserver_http_port>$4</interserver_http_port>
  <interserver_http_host>127.0.0.1</interserver_http_host>
  <listen_host>127.0.0.1</listen_host>
  <max_concurrent_queries>50</max_concurrent_queries>
  <uncompressed_cache_size>134217728</uncompressed_cache_size>
  <mark_cache_size>134217728</mark_cache_size>
  <path>$dir/$1/data/</path>
  <tmp_path>$dir/$1/tmp/</tmp_path>
  <user_files_path>$dir/$1/user_files/</user_files_path>
  <format_schema_path>$dir/$1/format_schemas/</format_schema_path>
  <users_config>$dir/$1/users.xml</users_config>
  <default_profile>default</default_profile>
  <default_database>default</default_database>
  <timezone>UTC</timezone>
  <mlock_executable>false</mlock_executable>
  <zookeeper><node><host>127.0.0.1</host><port>$zk</port></node></zookeeper>
  <macros><cluster>tarvo</cluster><shard>1</shard><replica>$1</replica></macros>
  <remote_servers>
    <tarvo>
      <shard>
        <internal_replication>true</internal_replication>
        <replica><host>127.0.0.1</host><port>$tcp1</port></replica>
        <replica><host>127.0.0.1</host><port>$tcp2</port></replica>
      </shard>
    </tarvo>
  </remote_servers>
  <distributed_ddl><path>/clickhouse/task_queue/ddl</path></distributed_ddl>
</yandex>
XML
}
case "$1" in
start)
  if ! svc_running zookeeper >/dev/null; then
    svc_port_free "$zk" TC_ZK_PORT || exit 1
    # A fresh cluster each start: 18.16 can crash on the ZooKeeper state of an earlier one.
    rm -rf "$dir"
    mkdir -p "$dir/zk"
    java -Dzookeeper.admin.enableServer=false -Dzookeeper.4lw.commands.whitelist=ruok \
      -cp /usr/share/java/zookeeper.jar org.apache.zookeeper.server.ZooKeeperServerMain "$zk" "$dir/zk" \
      >"$dir/zk.log" 2>&1 &
    echo $! >"$TC_RUN_DIR/zookeeper.pid"
    # A server that takes the connection but never answers must not hold the wait past its limit.
    svc_up zookeeper "$dir/zk.log" 60 timeout 2 bash -c "exec 3<>/dev/tcp/127.0.0.1/$zk && printf ruok >&3 && grep -q imok <&3" || exit 1
    # 18.16 crashes when the first distributed DDL finds its queue's parents missing.
    for node in /clickhouse /clickhouse/task_queue /clickhouse/task_queue/ddl /clickhouse/tables; do
      java -cp /usr/share/java/zookeeper.jar org.apache.zookeeper.ZooKeeperMain -server "127.0.0.1:$zk" \
        create "$node" "" >>"$dir/zk-init.log" 2>&1
    done
  fi
  for r in 1 2; do
    name=r$r
    eval "h=\$http$r t=\$tcp$r i=\$ic$r"
    if ! svc_running "chcluster-$name" >/dev/null; then
      for port in "$h" "$t" "$i"; do svc_port_free "$port" TC_CHCLUSTER_PORT || exit 1; done
      replica_config "$name" "$h" "$t" "$i"
      TZ=UTC clickhouse-server --config-file="$dir/$name/config.xml" >"$dir/$name/stdout.log" 2>&1 &
      echo $! >"$TC_RUN_DIR/chcluster-$name.pid"
    fi
  done
  svc_up chcluster-r1 "$dir/r1/stdout.log" 60 curl -sf "http://127.0.0.1:$http1/ping" || exit 1
  svc_up chcluster-r2 "$dir/r2/stdout.log" 60 curl -sf "http://127.0.0.1:$http2/ping" || exit 1
  echo "TC_CHCLUSTER_URLS=http://127.0.0.1:$http1,http://127.0.0.1:$http2"
  ;;
stop)
  svc_stop chcluster-r2
  svc_stop chcluster-r1
  svc_stop zookeeper
  ;;
status)
  for n in zookeeper chcluster-r1 chcluster-r2; do
    svc_running "$n" >/dev/null && echo "$n: running" || echo "$n: stopped"
  done
  ;;
esac
