{ A Free Pascal host of the release kit: the typical job through the declarations of the kit's
  quilbrexAds.pas unit, linked against the library the kit installs. Usage: kit_host WORK_DIR
  (an empty folder). Prints one line per check; the exit code is the number of failed checks. }
program kit_host;

{$MODE DELPHI}

uses
  SysUtils, quilbrexAds;

var
  Failures: Integer = 0;

procedure Check(const Id: string; Ok: Boolean; const Detail: string);
begin
  if Ok then
    WriteLn('ok   ', Id)
  else
  begin
    WriteLn('FAIL ', Id, ': ', Detail);
    Inc(Failures);
  end;
end;

procedure CheckCode(const Id: string; Expected, Got: LongInt);
begin
  Check(Id, Got = Expected, 'got ' + IntToStr(Got));
end;

var
  Work, Data, Output: AnsiString;
  FileName: array[0..259] of AnsiChar;
  Text: AnsiString;
begin
  if ParamCount <> 1 then
  begin
    WriteLn(StdErr, 'usage: kit_host WORK_DIR');
    Halt(100);
  end;
  Work := ParamStr(1);
  Data := Work + '/data';
  Output := Work + '/out';
  if not (CreateDir(Data) and CreateDir(Output)) then
  begin
    WriteLn(StdErr, 'kit_host: cannot create ', Data, ' and ', Output);
    Halt(101);
  end;

  CheckCode('InitDll', QBX_DONE, InitDll(0));
  CheckCode('SetAllServerTypes', QBX_DONE, SetAllServerTypes(1));
  CheckCode('InitDB', QBX_OPENED, InitDB(PAnsiChar(Data), 0));
  CheckCode('ExecDB.create', QBX_DONE,
    ExecDB(0, 'CREATE TABLE items (id INTEGER, name CHAR(12), note MEMO)'));
  CheckCode('ExecDB.insert', QBX_DONE,
    ExecDB(0, 'INSERT INTO items VALUES (1, ''bolt'', ''a memo'')'));
  StrPCopy(FileName, 'ITEMS.DBF');
  CheckCode('SelectDB', QBX_DONE, SelectDB(0, 'SELECT * FROM items', PAnsiChar(Output), FileName));
  Check('SelectDB.buffer', StrComp(FileName, 'ITEMS.FPT') = 0, FileName);
  Check('SelectDB.dbf', FileExists(Output + '/ITEMS.DBF'), Output + '/ITEMS.DBF');
  Check('SelectDB.fpt', FileExists(Output + '/ITEMS.FPT'), Output + '/ITEMS.FPT');
  CheckCode('CopyDB', QBX_DONE, CopyDB(0, 'items', PAnsiChar(Output), 'EMPTY.qdt'));
  CheckCode('ExecDB.missing_table', QBX_FAILED, ExecDB(0, 'DELETE FROM nowhere'));
  Text := getLastErrorDB;
  Check('getLastErrorDB.failure', Pos('DbQuery1: Error 6002', Text) = 1, Text);
  CheckCode('CloseDB', QBX_DONE, CloseDB);
  Text := getLastErrorDB;
  Check('getLastErrorDB.closed', Text = 'QuilbrexDB already closed !', Text);
  CheckCode('ExecDB.closed', QBX_NOT_OPEN, ExecDB(0, 'SELECT 1'));
  CheckCode('InitDB.no_directory', QBX_NO_DIRECTORY, InitDB(PAnsiChar(Work + '/none'), 0));

  if Failures = 0 then
    WriteLn('pascal host: all checks passed')
  else
    WriteLn('pascal host: ', Failures, ' checks failed');
  Halt(Failures);
end.
