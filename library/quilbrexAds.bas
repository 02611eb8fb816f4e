Attribute VB_Name = "quilbrexAds"
' quilbrexAds for Visual Basic (32-bit hosts): the eight stdcall functions of quilbrexAds.dll,
' the result codes, and LastErrorText, which copies getLastErrorDB's text into a String.
' Strings go ByVal: VB hands the DLL an ANSI copy and takes its changes back, so SelectDB's
' rewrite of FileName (last three characters become "FPT") shows in the variable passed.
Option Explicit

Public Const QBX_DONE As Long = 1            ' InitDll, SetAllServerTypes, SelectDB, ExecDB, ...
Public Const QBX_OPENED As Long = 103        ' InitDB: database opened and connected
Public Const QBX_FAILED As Long = -1         ' text in getLastErrorDB, or a message box
Public Const QBX_NO_DIRECTORY As Long = -2   ' InitDB: the data directory does not exist
Public Const QBX_MOVE_FAILED As Long = -98   ' SelectDB: moving the result table failed
Public Const QBX_NOT_OPEN As Long = -99      ' SelectDB, ExecDB, CopyDB: the database is not open

' Ordinal 1. Returns a pointer to the library's NUL-terminated text: read it with LastErrorText.
Public Declare Function getLastErrorDB Lib "quilbrexAds.dll" Alias "getLastErrorDB" () As Long
' Ordinal 2.
Public Declare Function CloseDB Lib "quilbrexAds.dll" Alias "CloseDB" () As Long
' Ordinal 3.
Public Declare Function CopyDB Lib "quilbrexAds.dll" Alias "CopyDB" (ByVal Reserved As Long, _
    ByVal TableName As String, ByVal DestinationDirectory As String, _
    ByVal FileName As String) As Long
' Ordinal 4.
Public Declare Function ExecDB Lib "quilbrexAds.dll" Alias "ExecDB" (ByVal Reserved As Long, _
    ByVal Statement As String) As Long
' Ordinal 5. FileName must hold the whole name (at least three characters) of the result table.
Public Declare Function SelectDB Lib "quilbrexAds.dll" Alias "SelectDB" (ByVal Reserved As Long, _
    ByVal Statement As String, ByVal DestinationDirectory As String, _
    ByVal FileName As String) As Long
' Ordinal 6.
Public Declare Function InitDB Lib "quilbrexAds.dll" Alias "InitDB" ( _
    ByVal DataDirectory As String, ByVal Reserved As Long) As Long
' Ordinal 7.
Public Declare Function SetAllServerTypes Lib "quilbrexAds.dll" Alias "SetAllServerTypes" ( _
    ByVal Value As Long) As Long
' Ordinal 8.
Public Declare Function InitDll Lib "quilbrexAds.dll" Alias "InitDll" (ByVal Reserved As Long) _
    As Long

Private Declare Function lstrlenA Lib "kernel32" (ByVal Text As Long) As Long
Private Declare Sub CopyMemory Lib "kernel32" Alias "RtlMoveMemory" (ByVal Destination As String, _
    ByVal Source As Long, ByVal Length As Long)

' The text of the last error as a String (empty if there is none).
Public Function LastErrorText() As String
    Dim Text As Long, Length As Long, Buffer As String
    Text = getLastErrorDB()
    If Text = 0 Then Exit Function
    Length = lstrlenA(Text)
    Buffer = String$(Length, vbNullChar)
    CopyMemory Buffer, Text, Length
    LastErrorText = Buffer
End Function
