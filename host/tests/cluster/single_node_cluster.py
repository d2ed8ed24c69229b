# A private single-node Slurm cluster on 127.0.0.1 for tests: munged,
# slurmctld and slurmd in the foreground, with state, spool, logs and the munge
# socket under one directory and ports of their own, stopped by their PIDs.
#   sudo python3 host/tests/cluster/single_node_cluster.py   (prints SLURM_CONF to use; Ctrl-C stops it)
import ctypes
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

DAEMONS = ("munged", "slurmctld", "slurmd")
CLIENTS = ("sbatch", "squeue", "scontrol", "scancel", "sinfo")


def missing_programs():
    return [p for p in DAEMONS + CLIENTS if shutil.which(p) is None and not os.path.exists(f"/usr/sbin/{p}")]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def program(name):
    return shutil.which(name) or f"/usr/sbin/{name}"


def end_with_parent():
    """In the child before exec: a test killed outright (a ctest timeout) takes its daemons with it."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


class SingleNodeCluster:
    """Use as a context manager; everything it starts ends when the block ends, failure or not."""

    def __init__(self, kill_wait_seconds=2):
        self.kill_wait = kill_wait_seconds
        self.processes = []

    def __enter__(self):
        try:
            self._start()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *_):
        self.stop()

    def _start(self):
        self.directory = tempfile.mkdtemp(prefix="zun-slurm-")
        os.chmod(self.directory, 0o755)  # munged, running as munge, goes through it
        d = self.directory
        for sub in ("state", "spool", "log"):
            os.mkdir(os.path.join(d, sub))
        munge = pwd.getpwnam("munge")
        munge_dir = os.path.join(d, "munge")
        os.mkdir(munge_dir)
        os.chmod(munge_dir, 0o755)  # its socket must be reachable by all
        key = os.path.join(munge_dir, "munge.key")
        with open(key, "wb") as f:
            f.write(os.urandom(1024))
        os.chmod(key, 0o400)
        for path in (munge_dir, key):
            os.chown(path, munge.pw_uid, munge.pw_gid)
        self.munge_socket = os.path.join(munge_dir, "munge.socket")
        # munged refuses to run as root.
        self._launch([program("munged"), "--foreground", f"--socket={self.munge_socket}", f"--key-file={key}",
                      f"--pid-file={munge_dir}/munged.pid", f"--seed-file={munge_dir}/munged.seed",
                      f"--log-file={d}/log/munged.log", "--num-threads=2"], "munged", user=munge)
        self._wait_for(lambda: os.path.exists(self.munge_socket), "munged's socket")

        node = subprocess.run([program("slurmd"), "-C"], capture_output=True, text=True, check=True)
        node_line = node.stdout.splitlines()[0]
        self.node_name = node_line.split()[0].split("=", 1)[1]
        self.conf = os.path.join(d, "slurm.conf")
        with open(self.conf, "w") as f:
            f.write(f"""ClusterName=zuntest
SlurmctldHost={self.node_name}(127.0.0.1)
SlurmctldPort={free_port()}
SlurmdPort={free_port()}
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket={self.munge_socket}
StateSaveLocation={d}/state
SlurmdSpoolDir={d}/spool
SlurmctldPidFile={d}/slurmctld.pid
SlurmdPidFile={d}/slurmd.pid
SlurmctldLogFile={d}/log/slurmctld.log
SlurmdLogFile={d}/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SchedulerType=sched/builtin
SchedulerParameters=batch_sched_delay=0,sched_min_interval=0
AccountingStorageType=accounting_storage/none
JobAcctGatherType=jobacct_gather/none
JobCompType=jobcomp/none
MpiDefault=none
ReturnToService=2
KillWait={self.kill_wait}
MinJobAge=300
{node_line} NodeAddr=127.0.0.1 State=UNKNOWN
PartitionName=all Nodes=ALL Default=YES MaxTime=INFINITE State=UP
""")
        self.env = dict(os.environ, SLURM_CONF=self.conf)
        self._launch([program("slurmctld"), "-D", "-i", "-f", self.conf], "slurmctld")
        self._launch([program("slurmd"), "-D", "-f", self.conf], "slurmd")
        self._wait_for(lambda: self.run("sinfo", "-h", "-o", "%T", check=False).stdout.strip() == "idle",
                       "the node to be idle", seconds=30)

    def _launch(self, argv, name, user=None):
        log = open(os.path.join(self.directory, "log", f"{name}.out"), "w")
        as_user = {"user": user.pw_uid, "group": user.pw_gid, "extra_groups": []} if user else {}
        process = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                   env=dict(os.environ, SLURM_CONF=getattr(self, "conf", "")),
                                   preexec_fn=end_with_parent, **as_user)
        log.close()
        self.processes.append((name, process))

    def _wait_for(self, ready, what, seconds=15):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            for name, process in self.processes:
                if process.poll() is not None:
                    raise RuntimeError(f"{name} ended with status {process.returncode}:\n{self.logs()}")
            if ready():
                return
            time.sleep(0.05)
        raise RuntimeError(f"timed out waiting for {what}:\n{self.logs()}")

    def logs(self):
        text = ""
        for name in os.listdir(os.path.join(self.directory, "log")):
            with open(os.path.join(self.directory, "log", name), errors="replace") as f:
                text += f"--- {name}\n" + f.read()[-3000:]
        return text

    def run(self, command, *args, check=True):
        result = subprocess.run([program(command), *args], capture_output=True, text=True, env=self.env, timeout=60)
        if check and result.returncode != 0:
            raise RuntimeError(f"{command} {' '.join(args)}: {result.stderr.strip()}")
        return result

    def sbatch(self, *args):
        """Submits; gives the job id."""
        return int(self.run("sbatch", "--parsable", *args).stdout.strip().split(";")[0])

    def states(self, job):
        """{array task id: state} of a job array's tasks that are still known."""
        out = self.run("squeue", "-h", "-r", "-t", "all", "-j", str(job), "-o", "%K %T", check=False).stdout
        return {int(k): v for k, v in (line.split() for line in out.splitlines() if line.strip())
                if k.isdigit()}

    def wait(self, job, tasks, seconds=60):
        """Waits until every task of the array has finished; gives their states."""
        deadline = time.monotonic() + seconds
        done = ("COMPLETED", "FAILED", "CANCELLED", "TIMEOUT", "NODE_FAIL", "OUT_OF_MEMORY", "PREEMPTED")
        while time.monotonic() < deadline:
            states = self.states(job)
            if len(states) == tasks and all(s in done for s in states.values()):
                return states
            time.sleep(0.1)
        raise RuntimeError(f"job {job} did not finish: {self.states(job)}\n{self.logs()}")

    def stop(self):
        if any(process.poll() is None for name, process in self.processes if name == "slurmctld"):
            # Jobs first: their step daemons are not the cluster's children.
            self.run("scancel", "--full", "-u", "root", check=False)
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and self.run("squeue", "-h", "-t", "running,completing",
                                                            check=False).stdout.strip():
                time.sleep(0.1)
        for name, process in reversed(self.processes):
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        self.processes = []
        if getattr(self, "directory", None):
            shutil.rmtree(self.directory, ignore_errors=True)
            self.directory = None


if __name__ == "__main__":
    if os.geteuid() != 0 or missing_programs():
        sys.exit("needs root and " + ", ".join(DAEMONS + CLIENTS))
    with SingleNodeCluster() as cluster:
        print(f"export SLURM_CONF={cluster.conf}", flush=True)
        try:
            signal.pause()
        except KeyboardInterrupt:
            pass
