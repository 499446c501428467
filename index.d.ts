// Type declarations of the shuttle addon's exports.

/** Options of `init`. Options of the wrong type count as absent. */
export interface InitOptions {
  /** The SQLite database file of the task and edit stores (required). */
  db: string;
  /** Service language, "zh" when absent. */
  lang?: string;
  /** Base path of the daily log files; "<stem>_YYYY-MM-DD<ext>". No file logging when absent. */
  logPath?: string;
  /** "silly" | "debug" | "verbose" | "info" | "warn" | "error" | "off" (default "off"). */
  logLevel?: string;
  /** Called once a second with the root tasks that changed, when there are any. */
  notifyCallback?: (tasks: TransferTaskObject[]) => void;
}

/**
 * Sets language, logging and the database, and starts the once-a-second pump.
 * From then on an exit commits what is queued. Main thread only.
 */
export function init(options: InitOptions): void;

/** Numeric constants shared by records, the database and task objects. */
export interface TransferDirectionConstants {
  readonly UPLOAD: 1;
  readonly DOWNLOAD: 2;
}
export interface FileExistsOptionConstants {
  readonly ABORT: 0;
  readonly CANCEL: 1;
  readonly OVERWRITE: 2;
  readonly AUTO_RENAME: 3;
}
export interface TransferTaskStateConstants {
  readonly CREATED: 1;
  readonly PENDING: 2;
  readonly PREPARING: 4;
  readonly TRANSFERRING: 8;
  readonly COMPLETED: 32;
  readonly STOPPED: 16;
  readonly CANCELLED: 64;
  readonly FAILED: 128;
  readonly REMOVED: 256;
}
export interface LocalEditStepConstants {
  readonly DOWNLOADING: 0;
  readonly EDITING: 1;
  readonly UPLOADING: 2;
  readonly COMPLETED: 3;
  readonly ABORTED: 4;
}

/** The constants live on the prototype: read them from an instance. */
export class Convention {
  constructor();
  readonly TransferDirection: TransferDirectionConstants;
  readonly FileExistsOption: FileExistsOptionConstants;
  readonly TransferTaskState: TransferTaskStateConstants;
  readonly LocalEditStep: LocalEditStepConstants;
}

/** A snapshot of one transfer task (or of a failed item inside a folder task). */
export interface TransferTaskObject {
  seq: number;
  id: string;
  /** `TransferDirection` value. */
  direction: number;
  /** Local path. */
  local: string;
  totalBytes: number;
  transferredBytes: number;
  /** `TransferTaskState` value. */
  state: number;
  isFolder: boolean;
  files: number;
  completedFiles: number;
  failedFiles: number;
  /** Always 0: compute speed from successive snapshots. */
  bytesPerSecond: number;
  disk: string;
  shareId: number;
  /** Remote id of the file or folder (for an upload: once it is known). */
  fileId: number;
  parentId: number;
  ext: string;
  /** Upload: the remote name; download: the file name of the local path. */
  name: string;
  /** Upload: the remote parent folder; download: the remote file id. */
  remote: number;
  /** "" when there is no error; otherwise the server's status code, "PathNotExist" or a "$..." token. */
  error: string;
  createdAt: Date | null;
  completedAt: Date | null;
  /** The remote entry an upload produced, as JSON; absent when there is none. */
  dto?: unknown;
  /** Folder tasks: their failed items; file tasks: null. */
  failedItems: TransferTaskObject[] | null;
  /** File tasks only: always null. Folder tasks have no `items` key. */
  items?: null;
}

export interface TransferManagerOptions {
  baseUri: string;
  token: string;
  /** Most uploads running at once; 0 or absent: no limit. */
  maxUploads?: number;
  /** Most downloads running at once; 0 or absent: no limit. */
  maxDownloads?: number;
}

export interface UploadRequest {
  /** Local file or folder. */
  localPath: string;
  /** Remote folder that receives it. */
  folderId: number;
  disk: string;
  shareId?: number;
  /** Remote name; defaults to the file name of `localPath`. */
  name?: string;
  /** `FileExistsOption` value; ABORT when absent. */
  fileExistsOption?: number;
  /** Kept with the task and handed back unchanged. */
  ext?: string;
  /** Size to show until the source has been measured. */
  fileSize?: number;
}

export interface DownloadRequest {
  disk: string;
  /** Remote file or folder. */
  fileId: number;
  /** Local target; an existing directory receives the remote name. */
  localPath: string;
  shareId?: number;
  fileExistsOption?: number;
  ext?: string;
}

export class TransferManager {
  /**
   * Restores every stored task; those that were waiting or running resume.
   * Throws "Call init first: ..." before `init`.
   */
  constructor(options: TransferManagerOptions);
  upload(request: UploadRequest): TransferTaskObject;
  upload(requests: UploadRequest[]): TransferTaskObject[];
  download(request: DownloadRequest): TransferTaskObject;
  download(requests: DownloadRequest[]): TransferTaskObject[];
  start(taskId: string | string[]): void;
  stop(taskId: string | string[]): void;
  cancel(taskId: string | string[]): void;
  remove(taskId: string | string[]): void;
  /** Every task; by state mask; or by direction mask and state mask. */
  getTaskStatus(stateMask?: number): TransferTaskObject[];
  getTaskStatus(directionMask: number, stateMask: number): TransferTaskObject[];
  /** Undefined for an unknown id. */
  getFailedItems(taskId: string): TransferTaskObject[] | undefined;
  /** Retries a task that failed with "errorSameFile", overwriting. */
  overwrite(taskId: string): void;
  /** Retries a task that failed with "errorSameFile" under a new name. */
  rename(taskId: string, newName: string): void;
  startItem(taskId: string, itemId: string | string[]): void;
  removeItem(taskId: string, itemId: string): void;
  renameItem(taskId: string, itemId: string, newName: string): void;
  overwriteItem(taskId: string, itemId: string): void;
}

/** A report of one local-edit session: its values when the report is made. */
export interface StatusReport {
  id: string;
  fileName: string;
  size: number;
  /** `LocalEditStep` value: DOWNLOADING 0, EDITING 1, UPLOADING 2, COMPLETED 3, ABORTED 4. */
  step: number;
  transferredBytes: number;
  disk: string;
  /** The file's parent folder as the server reported it when the session began. */
  folderId: number;
  fileId: number;
  shareId: number;
  /** True once the local copy was changed. */
  modified: boolean;
  /** The service's status code or one of the addon's tokens; null when there is none. */
  error: string | null;
  createdAt: Date | null;
}

export interface RemoteDiskOptions {
  baseUri: string;
  token: string;
  /** Root of the local copies (each session gets a folder of its own); a relative path is made absolute. */
  tempDir: string;
  /**
   * Called once per tick with the sessions that changed, one report each. One slot for the whole
   * process: the last RemoteDisk constructed with a function sets it for all of them.
   */
  statusReportCallback?: (reports: StatusReport[]) => void;
}

export interface RemoteSaveAsOptions {
  id: string;
  folderId: number;
  disk: string;
  shareId?: number;
  /** `FileExistsOption` value; ABORT (0) unless a 32-bit integer is given. */
  fileExistsOption?: number;
}

/** Local editing of remote files. Outcomes arrive through status reports. */
export class RemoteDisk {
  /** Throws "Call init first: ..." before `init`. */
  constructor(options: RemoteDiskOptions);
  /**
   * Starts editing the file (or acts on its running session: brings the editor forward, or edits
   * again after cancelling the upload in flight). All four arguments are required; a shareId that is
   * not a number (null for none) counts as 0.
   */
  open(disk: string, folderId: number, fileId: number, shareId: number | null): void;
  /** Resumes a session by its id: downloads again, or watches the copy again. */
  reopen(id: string): void;
  /** Marks the session ABORTED and cancels its upload; the server forgets the edit. */
  abort(id: string): void;
  /** The sessions not yet COMPLETED or ABORTED; those nothing runs show error "$TaskInterrupt". */
  getOpenedFilesHistory(): StatusReport[];
  /** Uploads the copy over the remote file; unless force, only when its version has not moved on. */
  save(id: string, force: boolean): void;
  /** Asks for a path here (zenity) and copies the local copy there. */
  localSaveAs(id: string): void;
  /** Uploads the copy as a new file into another folder. */
  remoteSaveAs(options: RemoteSaveAsOptions): void;
}
