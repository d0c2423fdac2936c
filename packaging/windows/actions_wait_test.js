// Runs the installer's waitForAgent (actions.js, put before this file) under
// cscript, with the installer's Session as far as the wait reads it:
//   cscript //nologo run.js PATH BUDGET_MS
// prints the wait's log lines, then "result R, tries N": its return value
// and how often it tried to open PATH.
var Session = { Property: function (name) { return name == "CustomActionData" ? hex(WScript.Arguments(0)) : ""; } };
log = function (text) { WScript.Echo("Ridover: " + text); };
kAgentExitBudgetMs = parseInt(WScript.Arguments(1), 10);
var tries = 0;
var SystemActiveXObject = ActiveXObject;
ActiveXObject = function (name) {
  var real = new SystemActiveXObject(name);
  if (name != "Scripting.FileSystemObject") return real;
  return {
    FileExists: function (p) { return real.FileExists(p); },
    GetSpecialFolder: function (n) { return real.GetSpecialFolder(n); },
    OpenTextFile: function (p, m, c) { tries++; return real.OpenTextFile(p, m, c); }
  };
};
var result = waitForAgent();
WScript.Echo("result " + result + ", tries " + tries);
