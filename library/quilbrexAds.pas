{ quilbrexAds for Delphi and Free Pascal: the eight functions of quilbrexAds.dll (32-bit Windows,
  stdcall, imported by name and ordinal as in quilbrexAds.def) or of libquilbrexAds.so (Linux,
  the C convention), and the result codes. Texts are NUL-terminated ANSI strings (PAnsiChar).
  SelectDB rewrites the last three characters of FileName to 'FPT': pass a writable buffer. }
unit quilbrexAds;

{$IFDEF FPC}
  {$MODE DELPHI}
{$ENDIF}

interface

const
{$IFDEF MSWINDOWS}
  QuilbrexAdsLib = 'quilbrexAds.dll';
{$ELSE}
  QuilbrexAdsLib = 'quilbrexAds';  { libquilbrexAds.so }
{$ENDIF}

  QBX_DONE = 1;                { InitDll, SetAllServerTypes, SelectDB, ExecDB, CopyDB, CloseDB }
  QBX_OPENED = 103;            { InitDB: database opened and connected }
  QBX_FAILED = -1;             { text in getLastErrorDB, or a message box (InitDB, CloseDB) }
  QBX_NO_DIRECTORY = -2;       { InitDB: the data directory does not exist }
  QBX_MOVE_FAILED = -98;       { SelectDB: moving the result table failed }
  QBX_NOT_OPEN = -99;          { SelectDB, ExecDB, CopyDB: the database is not open }

{$IFDEF MSWINDOWS}
function getLastErrorDB: PAnsiChar; stdcall;
  external QuilbrexAdsLib name 'getLastErrorDB' index 1;
function CloseDB: LongInt; stdcall;
  external QuilbrexAdsLib name 'CloseDB' index 2;
function CopyDB(Reserved: LongInt; TableName, DestinationDirectory, FileName: PAnsiChar): LongInt;
  stdcall; external QuilbrexAdsLib name 'CopyDB' index 3;
function ExecDB(Reserved: LongInt; Statement: PAnsiChar): LongInt; stdcall;
  external QuilbrexAdsLib name 'ExecDB' index 4;
function SelectDB(Reserved: LongInt; Statement, DestinationDirectory, FileName: PAnsiChar): LongInt;
  stdcall; external QuilbrexAdsLib name 'SelectDB' index 5;
function InitDB(DataDirectory: PAnsiChar; Reserved: LongInt): LongInt; stdcall;
  external QuilbrexAdsLib name 'InitDB' index 6;
function SetAllServerTypes(Value: LongInt): LongInt; stdcall;
  external QuilbrexAdsLib name 'SetAllServerTypes' index 7;
function InitDll(Reserved: LongInt): LongInt; stdcall;
  external QuilbrexAdsLib name 'InitDll' index 8;
{$ELSE}
function getLastErrorDB: PAnsiChar; cdecl; external QuilbrexAdsLib name 'getLastErrorDB';
function CloseDB: LongInt; cdecl; external QuilbrexAdsLib name 'CloseDB';
function CopyDB(Reserved: LongInt; TableName, DestinationDirectory, FileName: PAnsiChar): LongInt;
  cdecl; external QuilbrexAdsLib name 'CopyDB';
function ExecDB(Reserved: LongInt; Statement: PAnsiChar): LongInt; cdecl;
  external QuilbrexAdsLib name 'ExecDB';
function SelectDB(Reserved: LongInt; Statement, DestinationDirectory, FileName: PAnsiChar): LongInt;
  cdecl; external QuilbrexAdsLib name 'SelectDB';
function InitDB(DataDirectory: PAnsiChar; Reserved: LongInt): LongInt; cdecl;
  external QuilbrexAdsLib name 'InitDB';
function SetAllServerTypes(Value: LongInt): LongInt; cdecl;
  external QuilbrexAdsLib name 'SetAllServerTypes';
function InitDll(Reserved: LongInt): LongInt; cdecl; external QuilbrexAdsLib name 'InitDll';
{$ENDIF}

implementation

end.
