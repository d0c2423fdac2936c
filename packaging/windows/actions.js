// The custom actions of the Ridover installer (JScript, run by Windows
// Installer): the installation settings file, the control API's local group,
// the wait for the stopped agent's process, and the full removal.
//
// A deferred action sees none of the installation's properties, only the one
// text its immediate half prepared (CustomActionData). That text is hex: four
// digits per UTF-16 unit, so no character of a property (quote, bracket,
// brace, semicolon, line break) can change what the deferred half reads, and
// Windows Installer's own formatting leaves it alone.

var kSettingsFile = "ridover.settings.json";
var kSettingsFolder = ".Fendro";
var kLogFile = "ridover.log";
var kExecutable = "ridover.exe";
var kAgentExitBudgetMs = 30000;
// The agent's own default for controlGroup: only another name is written.
var kDefaultControlGroup = "ridover";
var kControlGroupDescription = "Members may use the Ridover agent's control API";
var kSuccess = 1;
var kFailure = 3;

function hex(s) {
  var out = "";
  for (var i = 0; i < s.length; i++) {
    var h = s.charCodeAt(i).toString(16);
    while (h.length < 4) h = "0" + h;
    out += h;
  }
  return out;
}

function unhex(s) {
  var out = "";
  for (var i = 0; i + 4 <= s.length; i += 4) out += String.fromCharCode(parseInt(s.substr(i, 4), 16));
  return out;
}

// A JSON string literal holding `s`: quote, backslash and control characters
// escaped, and everything beyond ASCII as \u escapes, so that the file is
// plain ASCII whatever code page writes it.
function jsonText(s) {
  var out = "\"";
  for (var i = 0; i < s.length; i++) {
    var c = s.charCodeAt(i);
    if (c == 0x22) {
      out += "\\\"";
    } else if (c == 0x5c) {
      out += "\\\\";
    } else if (c < 0x20 || c > 0x7e) {
      var h = c.toString(16);
      while (h.length < 4) h = "0" + h;
      out += "\\u" + h;
    } else {
      out += s.charAt(i);
    }
  }
  return out + "\"";
}

// The record's text is formatted as the installer formats a template, so
// its brackets and braces are escaped: a name or path holding "[INSTALLDIR]"
// is logged as it is, not as the folder.
function log(text) {
  var record = Session.Installer.CreateRecord(0);
  record.StringData(0) = ("Ridover: " + text).replace(/[\[\]{}]/g, "[\\$&]");
  Session.Message(0x04000000, record);  // an information line in the installer's log
}

function folderPath(dir) {
  return dir.charAt(dir.length - 1) == "\\" ? dir : dir + "\\";
}

// Immediate: the settings file's path and content from the properties that
// are set.
function prepareSettings() {
  var members = [["bootstrapCertFile", "BOOTSTRAPCERTFILE"],
                 ["bootstrapKeyFile", "BOOTSTRAPKEYFILE"],
                 ["managementHost", "MANAGEMENTHOST"]];
  var parts = [];
  for (var i = 0; i < members.length; i++) {
    var value = Session.Property(members[i][1]);
    if (value != "") parts.push(jsonText(members[i][0]) + ": " + jsonText(value));
  }
  // An empty name is written too: it is how an administrator asks that no
  // group be admitted.
  var group = Session.Property("CONTROLGROUP");
  if (group != kDefaultControlGroup) parts.push(jsonText("controlGroup") + ": " + jsonText(group));
  var json = "{" + parts.join(", ") + "}\r\n";
  var path = folderPath(Session.Property("INSTALLDIR")) + kSettingsFile;
  Session.Property("WriteSettings") = hex(path) + ";" + hex(json);
  return kSuccess;
}

// Deferred: writes the file whole, replacing an earlier one.
function writeSettings() {
  var data = Session.Property("CustomActionData").split(";");
  if (data.length != 2) return kFailure;
  var path = unhex(data[0]);
  var fso = new ActiveXObject("Scripting.FileSystemObject");
  var file = fso.CreateTextFile(path, true, false);
  file.Write(unhex(data[1]));
  file.Close();
  log("wrote " + path);
  return kSuccess;
}

// Why `name` cannot be a local group's name, or "" when it can. Besides
// being a rule of Windows, refusing these keeps the name from changing the
// meaning of the ADSI path it is put in ("/" and "," are that path's syntax).
function groupNameProblem(name) {
  if (name == "") return "no name";
  if (name.length > 256) return "longer than 256 characters";
  var refused = "\"/\\[]:|<>+=;,?*@";
  var onlyDotsAndSpaces = true;
  for (var i = 0; i < name.length; i++) {
    var c = name.charAt(i);
    if (refused.indexOf(c) >= 0) return "holds " + c;
    if (name.charCodeAt(i) < 0x20) return "holds a control character";
    if (c != "." && c != " ") onlyDotsAndSpaces = false;
  }
  return onlyDotsAndSpaces ? "only dots and spaces" : "";
}

// Immediate: the computer and the group's name for the group's creation.
function prepareGroup() {
  Session.Property("CreateControlGroup") = hex(Session.Property("ComputerName")) + ";" +
                                           hex(Session.Property("CONTROLGROUP"));
  return kSuccess;
}

// Deferred, as LocalSystem: makes the local group whose members the agent's
// control API admits, unless it exists. Through ADSI, so that the name never
// reaches a command line, where it could be read as more than a name. The
// agent runs without the group (administrators still reach it), so nothing
// here fails the installation: what went wrong is logged in one line. The
// group is never removed, at rollback or removal: an administrator may have
// put users in it.
function createControlGroup() {
  var data = Session.Property("CustomActionData").split(";");
  var computer = data.length == 2 ? unhex(data[0]) : "";
  var name = data.length == 2 ? unhex(data[1]) : "";
  var problem = groupNameProblem(name);
  if (problem != "") {
    log("no local group created for the control API: the name \"" + name + "\" cannot be a local group's (" +
        problem + ")");
    return kSuccess;
  }
  if (computer == "") {
    log("no local group \"" + name + "\" created for the control API: the computer's name is unknown");
    return kSuccess;
  }
  try {
    try {
      GetObject("WinNT://" + computer + "/" + name + ",group");
      log("the local group \"" + name + "\" exists");
      return kSuccess;
    } catch (e) {
      // Not found, or the lookup itself fails: the creation tells which.
    }
    var group = GetObject("WinNT://" + computer + ",computer").Create("group", name);
    group.Description = kControlGroupDescription;
    group.SetInfo();
    log("created the local group \"" + name + "\" for the control API");
  } catch (e) {
    var reason = "0x" + (e.number >>> 0).toString(16) + (e.description ? " " + e.description : "");
    log("could not create the local group \"" + name + "\" for the control API (" + reason +
        "); the installation goes on without it");
  }
  return kSuccess;
}

// Blocks for about a second without using the processor, which a loop of
// tries would keep busy for the whole wait: JScript run by Windows Installer
// has no sleep of its own. The system's ping.exe, in a hidden window, sends
// two echoes to the loopback a second apart, and the call returns when it has
// ended. False when that took less than half a second (ping.exe missing or
// failing), so that the caller stops instead of spinning.
function pause(ping) {
  var before = new Date().getTime();
  try {
    new ActiveXObject("WScript.Shell").Run("\"" + ping + "\" -n 2 -w 1000 127.0.0.1", 0 /* hidden */, true /* waits */);
  } catch (e) {
    return false;
  }
  return new Date().getTime() - before >= 500;
}

// Immediate: the executable's path for the wait below.
function prepareWait() {
  Session.Property("WaitForAgent") = hex(folderPath(Session.Property("INSTALLDIR")) + kExecutable);
  return kSuccess;
}

// Deferred, right after the service was stopped. The service reports
// stopped before its process ends (the agent then asks its own control API
// to stop, which ends the process a moment later), and Windows will neither
// delete nor overwrite an executable that runs: removing or replacing it now
// would leave the old file in place until a restart, and an upgrade would
// start the old agent again. So wait until the file can be opened for
// writing (nothing is written), for a bounded time, pausing about a second
// between tries.
function waitForAgent() {
  var path = unhex(Session.Property("CustomActionData"));
  var fso = new ActiveXObject("Scripting.FileSystemObject");
  var ping = folderPath(fso.GetSpecialFolder(1 /* the system folder */).Path) + "PING.EXE";
  var start = new Date().getTime();
  for (;;) {
    if (!fso.FileExists(path)) return kSuccess;
    try {
      fso.OpenTextFile(path, 8 /* for appending */, false).Close();
      break;
    } catch (e) {
    }
    if (new Date().getTime() - start >= kAgentExitBudgetMs) {
      log(path + " still in use after " + kAgentExitBudgetMs + " ms");
      return kSuccess;
    }
    if (!pause(ping)) {
      log(path + " still in use after " + (new Date().getTime() - start) + " ms; no longer waiting: " + ping +
          " did not pause");
      return kSuccess;
    }
  }
  log(path + " free after " + (new Date().getTime() - start) + " ms");
  return kSuccess;
}

// Immediate: the installation folder for the full removal.
function preparePurge() {
  Session.Property("Purge") = hex(folderPath(Session.Property("INSTALLDIR")));
  return kSuccess;
}

// Deferred, after the program files are gone: the agent's own files beside
// them. Only these names: the installation folder may hold other things.
function purge() {
  var dir = unhex(Session.Property("CustomActionData"));
  if (dir == "") return kFailure;
  var fso = new ActiveXObject("Scripting.FileSystemObject");
  if (fso.FolderExists(dir + kSettingsFolder)) fso.DeleteFolder(dir + kSettingsFolder, true);
  var files = [kSettingsFile, kLogFile];
  for (var i = 0; i < files.length; i++) {
    if (fso.FileExists(dir + files[i])) fso.DeleteFile(dir + files[i], true);
  }
  // The installation folder itself goes with the removal's other folders
  // when nothing else is left in it.
  log("removed the settings from " + dir);
  return kSuccess;
}
