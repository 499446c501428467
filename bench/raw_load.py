# The raw-SQLite anchor of the task store's load: the same two selects,
# every row fetched as Python values. Prints PY_MS= and the row count.
#   python3 bench/raw_load.py DB
import sqlite3
import sys
import time

TASKS = ("SELECT   task_id, direction, upload_id, local_path, disk, share_id, remote_parent_id,   "
         "remote_id, remote_name, file_exists_option, state, is_folder, total_bytes,   "
         "transferred_bytes, files, completed_files, failed_files, md5, qmd5, error,   created_at, "
         "completed_at, ext FROM [transfer_task] ORDER BY id;")
ITEMS = ("SELECT   task_id, direction, root_task_id, parent_task_id, upload_id, local_path, disk,   "
         "share_id, remote_parent_id, remote_id, remote_name, file_exists_option, state,   is_folder, "
         "total_bytes, transferred_bytes, files, completed_files, failed_files,   md5, qmd5, error, "
         "created_at, completed_at FROM [transfer_item] ORDER BY id;")

db = sqlite3.connect(sys.argv[1])
start = time.perf_counter()
rows = db.execute(TASKS).fetchall() + db.execute(ITEMS).fetchall()
print("PY_MS=%.1f rows %d" % ((time.perf_counter() - start) * 1000, len(rows)))
