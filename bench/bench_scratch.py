"""The scratch folder of a benchmark run, shared by the benchmark scripts."""

import contextlib
import shutil
import tempfile


@contextlib.contextmanager
def scratch_folder(prefix, parent, keep):
    """A new folder under `parent` for the run's files, removed when the run
    ends however it ends; with `keep` it stays and its path is printed."""
    folder = tempfile.mkdtemp(prefix=prefix, dir=parent)
    try:
        yield folder
    finally:
        if keep:
            print(f"kept {folder}")
        else:
            shutil.rmtree(folder, ignore_errors=True)
